// Control side of the object manager: object types, object headers, processes and their handle
// tables. Objects live in nonpaged pool under their type's tag, so a leaked reference shows in
// the leak report.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kernel/object.h"
#include "kernel/emu/LendingMutex.h"

struct OBJECT_TYPE {
  const char* Name;
  ULONG PoolTag;
  // Runs once when the last reference goes, before the memory is freed.
  void (*Delete)(PVOID body);
  // Runs after a handle to the object was closed; `remaining` is the object's handle count
  // afterwards (file objects send cleanup when it reaches 0).
  void (*Close)(PVOID body, ULONG remaining);
  // Generic rights mapping.
  ACCESS_MASK GenericRead, GenericWrite, GenericExecute, GenericAll;
};

namespace kern {

class Kernel;

struct ObjectHeader {
  static constexpr uint32_t kMagic = 0x4F424A48;  // "OBJH"
  uint32_t magic;
  std::atomic<LONG> pointer_count;
  std::atomic<LONG> handle_count;
  POBJECT_TYPE type;
  Kernel* kernel;
  alignas(16) unsigned char body[1];
};

// Creates an object of `type` with `body_bytes` of zeroed body and one reference.
PVOID ob_create_object(POBJECT_TYPE type, size_t body_bytes);
ObjectHeader* ob_header(PVOID body);  // verifier stop when `body` is not an object
// Drops a reference unless it is the last one (then nothing happens and the result is false):
// for callers that must not run an object's delete routine where they are.
bool ob_dereference_unless_last(PVOID body);
ACCESS_MASK ob_map_generic(POBJECT_TYPE type, ACCESS_MASK access);

// An emulated process: an id, a name and its handle table. The kernel's own handles live in the
// system process; kernel handle values carry the top bit.
class Process {
 public:
  Process(Kernel& kernel, uint32_t id, std::string name, bool system);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  uint32_t id() const { return id_; }
  const std::string& name() const { return name_; }
  bool is_system() const { return system_; }
  Kernel& kernel() const { return kernel_; }

  // Adds a handle to `body` with `granted` rights; takes a reference and a handle count.
  HANDLE insert(PVOID body, ACCESS_MASK granted);
  // Looks a handle up; on success takes a reference the caller must drop.
  NTSTATUS reference(HANDLE handle, PVOID* body, ACCESS_MASK* granted) const;
  NTSTATUS close(HANDLE handle);
  size_t handle_count() const;
  // Closes every handle (process exit).
  void close_all();

  // Per-process hooks for the memory mappings of the I/O manager (MDLs mapped to user mode).
  std::function<void()> on_exit;

 private:
  bool owns_value(HANDLE handle, uint32_t* value) const;

  struct Entry {
    PVOID body;
    ACCESS_MASK granted;
  };
  Kernel& kernel_;
  uint32_t id_;
  std::string name_;
  bool system_;
  mutable kern::LendingMutex lock_;
  std::unordered_map<uint32_t, Entry> handles_;
  uint32_t next_ = 4;
};

// The process the calling thread acts for: its user process while it runs a request from user
// mode, otherwise the system process.
Process& current_process();

}  // namespace kern
