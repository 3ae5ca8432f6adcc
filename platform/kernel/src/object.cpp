// Object manager: object headers, reference counts, processes and their handle tables.
#include <cstring>
#include <new>

#include "kernel/emu/Pool.h"
#include "kernel_private.h"

namespace kern {

namespace {
// Set in every handle of the system process, so kernel and user handle values never collide.
constexpr uint32_t kKernelHandleBit = 0x80000000u;
}

// The body follows the header in one nonpaged block, and callers see only the body. The creator
// holds the single initial pointer reference and no handle.
PVOID ob_create_object_in(Kernel& kernel, POBJECT_TYPE type, size_t body_bytes) {
  const size_t bytes = offsetof(ObjectHeader, body) + body_bytes;
  void* block = kernel.pool().allocate(NonPagedPool, bytes, type->PoolTag);
  if (block == nullptr) return nullptr;
  std::memset(block, 0, bytes);
  auto* header = new (block) ObjectHeader{};
  header->magic = ObjectHeader::kMagic;
  header->pointer_count = 1;
  header->handle_count = 0;
  header->type = type;
  header->kernel = &kernel;
  return header->body;
}

PVOID ob_create_object(POBJECT_TYPE type, size_t body_bytes) {
  return ob_create_object_in(current_kernel(), type, body_bytes);
}

// Recovers the header by stepping back from the body. ObDereferenceObject clears magic before
// freeing, so a freed or foreign pointer usually fails the check.
ObjectHeader* ob_header(PVOID body) {
  if (body == nullptr) verifier_stop("null object pointer");
  auto* header = reinterpret_cast<ObjectHeader*>(static_cast<unsigned char*>(body) -
                                                 offsetof(ObjectHeader, body));
  if (header->magic != ObjectHeader::kMagic)
    verifier_stop("%p is not a live object (freed, or never made by the object manager)", body);
  return header;
}

// Each generic bit present is removed and replaced by the type's specific rights; other bits pass
// through. GENERIC_READ plus one specific bit becomes that bit plus type->GenericRead.
ACCESS_MASK ob_map_generic(POBJECT_TYPE type, ACCESS_MASK access) {
  ACCESS_MASK out = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (access & GENERIC_READ) out |= type->GenericRead;
  if (access & GENERIC_WRITE) out |= type->GenericWrite;
  if (access & GENERIC_EXECUTE) out |= type->GenericExecute;
  if (access & GENERIC_ALL) out |= type->GenericAll;
  return out;
}

Process::Process(Kernel& kernel, uint32_t id, std::string name, bool system)
    : kernel_(kernel), id_(id), name_(std::move(name)), system_(system) {}

Process::~Process() {
  close_all();
}

// A handle holds both a pointer reference and a handle count. Values start at next_ and step by 4,
// and system-process values also carry the top bit.
HANDLE Process::insert(PVOID body, ACCESS_MASK granted) {
  ObjectHeader* header = ob_header(body);
  header->pointer_count.fetch_add(1);
  header->handle_count.fetch_add(1);
  std::lock_guard guard(lock_);
  const uint32_t value = next_;
  next_ += 4;
  handles_.emplace(value, Entry{body, ob_map_generic(header->type, granted)});
  const uint32_t tagged = system_ ? (value | kKernelHandleBit) : value;
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(tagged));
}

// Kernel handle values carry the top bit; in a user process such a value names nothing.
bool Process::owns_value(HANDLE handle, uint32_t* value) const {
  const auto raw = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
  // A value whose top bit does not match the process kind is rejected before any lookup.
  if (((raw & kKernelHandleBit) != 0) != system_) return false;
  *value = raw & ~kKernelHandleBit;
  return true;
}

// On success the caller owns one added pointer reference and must drop it.
NTSTATUS Process::reference(HANDLE handle, PVOID* body, ACCESS_MASK* granted) const {
  uint32_t value;
  if (!owns_value(handle, &value)) return STATUS_INVALID_HANDLE;
  std::lock_guard guard(lock_);
  auto it = handles_.find(value);
  if (it == handles_.end()) return STATUS_INVALID_HANDLE;
  ob_header(it->second.body)->pointer_count.fetch_add(1);
  *body = it->second.body;
  if (granted) *granted = it->second.granted;
  return STATUS_SUCCESS;
}

// The entry leaves the table under the lock, but the type's Close callback and the dereference run
// outside it. Close receives the handle count left after this close.
NTSTATUS Process::close(HANDLE handle) {
  uint32_t value;
  if (!owns_value(handle, &value)) return STATUS_INVALID_HANDLE;
  Entry entry;
  {
    std::lock_guard guard(lock_);
    auto it = handles_.find(value);
    if (it == handles_.end()) return STATUS_INVALID_HANDLE;
    entry = it->second;
    handles_.erase(it);
  }
  ObjectHeader* header = ob_header(entry.body);
  const LONG remaining = header->handle_count.fetch_sub(1) - 1;
  if (header->type->Close) header->type->Close(entry.body, ULONG(remaining));
  ObDereferenceObject(entry.body);
  return STATUS_SUCCESS;
}

size_t Process::handle_count() const {
  std::lock_guard guard(lock_);
  return handles_.size();
}

// Closes one handle at a time with the lock released, because Close callbacks may run arbitrary
// code. Looping until empty also catches handles inserted meanwhile. The hook is moved out and
// cleared before it runs, so it runs once per install.
void Process::close_all() {
  for (;;) {
    uint32_t value;
    {
      std::lock_guard guard(lock_);
      if (handles_.empty()) break;
      value = handles_.begin()->first;
    }
    close(reinterpret_cast<HANDLE>(
        static_cast<uintptr_t>(system_ ? value | kKernelHandleBit : value)));
  }
  if (on_exit) {
    auto hook = std::move(on_exit);
    on_exit = nullptr;
    hook();
  }
}

// A thread with no process attached acts in its kernel's system process.
Process& current_process() {
  PKTHREAD thread = current_thread();
  return thread->process ? *thread->process : thread->kernel->system_process();
}

}  // namespace kern

using kern::ob_header;

// fetch_add returns the old count; an old count of zero or less means the object was already being
// deleted.
void ObReferenceObject(PVOID object) {
  if (ob_header(object)->pointer_count.fetch_add(1) <= 0)
    kern::verifier_stop("reference to object %p whose count already reached zero", object);
}

// At zero: the type's Delete runs, magic is cleared, the header is destroyed, and the block
// returns to the pool of the kernel that made the object, not necessarily the current one.
void ObDereferenceObject(PVOID object) {
  kern::ObjectHeader* header = ob_header(object);
  const LONG count = header->pointer_count.fetch_sub(1) - 1;
  if (count < 0) kern::verifier_stop("object %p dereferenced more often than referenced", object);
  if (count > 0) return;
  if (header->type->Delete) header->type->Delete(object);
  kern::Kernel& kernel = *header->kernel;
  header->magic = 0;
  header->~ObjectHeader();
  kernel.pool().free(header, 0);
}

// Drops a reference only when it is not the last. On false the count is untouched and the caller
// must release through ObDereferenceObject. A failed exchange reloads count and retries.
bool kern::ob_dereference_unless_last(PVOID object) {
  kern::ObjectHeader* header = ob_header(object);
  LONG count = header->pointer_count.load();
  while (count > 1)
    if (header->pointer_count.compare_exchange_weak(count, count - 1)) return true;
  return false;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desired_access,
                                   POBJECT_TYPE object_type, KPROCESSOR_MODE access_mode,
                                   PVOID* object, POBJECT_HANDLE_INFORMATION info) {
  *object = nullptr;
  // Kernel handles are resolved in the system process, and a user-mode caller may not use them.
  const auto value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
  const bool kernel_handle = (value & kern::kKernelHandleBit) != 0;
  if (kernel_handle && access_mode == UserMode) return STATUS_INVALID_HANDLE;
  kern::Process& process =
      kernel_handle ? kern::current_kernel().system_process() : kern::current_process();
  PVOID body = nullptr;
  ACCESS_MASK granted = 0;
  NTSTATUS status = process.reference(handle, &body, &granted);
  if (!NT_SUCCESS(status)) return status;
  kern::ObjectHeader* header = ob_header(body);
  if (object_type != nullptr && header->type != object_type) {
    ObDereferenceObject(body);
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  // The access check applies only to user-mode callers, and desired access is mapped from generic
  // rights first. Each failure path drops the reference that reference() took.
  if (access_mode == UserMode) {
    const ACCESS_MASK wanted = kern::ob_map_generic(header->type, desired_access);
    if ((granted & wanted) != wanted) {
      ObDereferenceObject(body);
      return STATUS_ACCESS_DENIED;
    }
  }
  if (info) {
    info->HandleAttributes = 0;
    info->GrantedAccess = granted;
  }
  *object = body;
  return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE handle) {
  const auto value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
  // The top bit alone chooses the table, as in ObReferenceObjectByHandle.
  kern::Process& process = (value & kern::kKernelHandleBit)
                               ? kern::current_kernel().system_process()
                               : kern::current_process();
  return process.close(handle);
}
