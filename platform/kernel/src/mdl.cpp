// MDLs and their mappings into emulated processes.
//
// Every emulated process shares the host's address space, so "mapping into a process" means a
// second host mapping of the pool's pages (MAP_SHARED of the pool arena's memfd) placed below
// 4 GiB, because user-mode records carry addresses in 32 bits. The mapping is recorded for the
// process that made it and undone when that process exits.
#include <sys/mman.h>

#include <cstring>

#include "io_private.h"
#include "kernel/emu/Pool.h"

namespace kern {

namespace {

// Every user mapping must end at or below this bound, since user-mode records hold addresses in 32
// bits.
constexpr uintptr_t kUserLimit = uintptr_t(1) << 32;

// A shared mapping of `bytes` of `fd` at `offset`, below 4 GiB; null when it cannot be placed.
void* map_below_4g(int fd, size_t offset, size_t bytes) {
#ifdef MAP_32BIT
  // MAP_32BIT asks the host for a placement in the low 2 GiB; the bound is still checked below.
  void* base =
      mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_32BIT, fd, off_t(offset));
#else
  // Without MAP_32BIT the fixed address is only a placement hint, so the host may return any
  // address, and the end check below decides.
  void* base = mmap(reinterpret_cast<void*>(uintptr_t(0x10000000)), bytes, PROT_READ | PROT_WRITE,
                    MAP_SHARED, fd, off_t(offset));
#endif
  if (base == MAP_FAILED) return nullptr;
  // A mapping that ends past 4 GiB is given back at once; for example, a 0x2000-byte mapping
  // placed at 0xFFFFF000 ends at 0x100001000 and is rejected.
  if (reinterpret_cast<uintptr_t>(base) + bytes > kUserLimit) {
    munmap(base, bytes);
    return nullptr;
  }
  return base;
}

// Runs from a process's on_exit hook: takes the process's record out under the lock, then unmaps
// outside it. A process with no record is left alone.
void unmap_process(IoManager::State& io, uint32_t process_id) {
  std::vector<IoManager::State::Mapping> gone;
  {
    std::lock_guard guard(io.mappings_lock);
    auto it = io.mappings.find(process_id);
    if (it == io.mappings.end()) return;
    gone = std::move(it->second.list);
    io.mappings.erase(it);
  }
  for (const auto& m : gone) munmap(m.base, m.bytes);
}

// Order matters: IRQL check, injected-failure countdown, locating the MDL's bytes in one nonpaged
// block, mapping those pages low, then recording the mapping under the lock. A failure at any step
// returns null and records nothing.
PVOID map_to_user(PMDL mdl) {
  if (KeGetCurrentIrql() > APC_LEVEL)
    verifier_stop("MmMapLockedPagesSpecifyCache(UserMode) above APC_LEVEL");
  Kernel& kernel = current_kernel();
  IoManager::State& io = kernel.io().state();
  {
    std::lock_guard guard(io.mappings_lock);
    // Zero disables injection. Otherwise the counter runs down and the call that brings it to zero
    // fails. Set to 2, the first call leaves 1 and maps, and the second reaches 0 and returns
    // null. After that it stays 0.
    if (io.mappings_until_failure != 0 && --io.mappings_until_failure == 0) return nullptr;
  }
  Pool::Placement placement;
  if (!kernel.pool().locate_nonpaged(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority),
                                     mdl->ByteCount, &placement))
    return nullptr;
  void* base = map_below_4g(placement.memfd, placement.page_offset, placement.page_bytes);
  if (base == nullptr) return nullptr;
  // The mapping starts at a page boundary, so the buffer's offset within its first page is added
  // back.
  void* user = static_cast<char*>(base) + placement.byte_offset;

  Process& process = current_process();
  std::lock_guard guard(io.mappings_lock);
  // mappings_closed is set under this same lock by unmap_all_user_mappings. A mapping made during
  // shutdown is therefore undone here instead of being recorded after the sweep.
  if (io.mappings_closed) {
    munmap(base, placement.page_bytes);
    return nullptr;
  }
  auto [it, first] =
      io.mappings.try_emplace(process.id(), IoManager::State::ProcessMappings{&process, {}});
  // Only the first mapping of a process installs the hook. It captures the id rather than an
  // iterator, because unmap_all_user_mappings can swap the map away first.
  if (first) {
    const uint32_t id = process.id();
    process.on_exit = [&io, id] { unmap_process(io, id); };
  }
  // mdl and user address are the keys that MmUnmapLockedPages and IoFreeMdl search by; base and
  // bytes are what munmap needs.
  it->second.list.push_back(IoManager::State::Mapping{mdl, user, base, placement.page_bytes});
  return user;
}

}  // namespace

// Sets mappings_closed so that later map_to_user calls fail, takes every record out under the
// lock, and unmaps outside it.
void unmap_all_user_mappings(IoManager::State& io) {
  std::map<uint32_t, IoManager::State::ProcessMappings> all;
  {
    std::lock_guard guard(io.mappings_lock);
    io.mappings_closed = true;
    all.swap(io.mappings);
  }
  for (auto& [id, entry] : all) {
    entry.process->on_exit = nullptr;  // the hook refers to this I/O manager
    for (const auto& m : entry.list) munmap(m.base, m.bytes);
  }
}

void IoManager::fail_user_mapping(uint32_t nth) {
  std::lock_guard guard(state_->mappings_lock);
  state_->mappings_until_failure = nth;
}

size_t IoManager::user_mapping_count() const {
  std::lock_guard guard(state_->mappings_lock);
  size_t count = 0;
  for (const auto& [id, entry] : state_->mappings) count += entry.list.size();
  return count;
}

bool mdl_is_mapped_to_user(IoManager::State& io, PMDL mdl, uint32_t* process_id) {
  std::lock_guard guard(io.mappings_lock);
  for (const auto& [id, entry] : io.mappings)
    for (const auto& m : entry.list)
      if (m.mdl == mdl) {
        *process_id = id;
        return true;
      }
  return false;
}

}  // namespace kern

using kern::verifier_stop;

// Splits the address into a page-aligned StartVa and a ByteOffset. With 4096-byte pages, 0x12345
// gives StartVa 0x12000 and ByteOffset 0x345. The flags start zeroed, so the MDL has no system
// address until it is built. A secondary MDL is appended at the end of the IRP's chain; a primary
// one becomes its head.
PMDL IoAllocateMdl(PVOID virtual_address, ULONG length, BOOLEAN secondary_buffer, BOOLEAN,
                   IRP* irp) {
  auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MDL), kern::kMdlTag));
  if (mdl == nullptr) return nullptr;
  std::memset(mdl, 0, sizeof(MDL));
  const auto address = reinterpret_cast<uintptr_t>(virtual_address);
  mdl->Size = CSHORT(sizeof(MDL));
  mdl->StartVa = reinterpret_cast<PVOID>(address & ~uintptr_t(PAGE_SIZE - 1));
  mdl->ByteOffset = ULONG(address & (PAGE_SIZE - 1));
  mdl->ByteCount = length;
  if (irp) {
    if (!secondary_buffer) {
      irp->MdlAddress = mdl;
    } else {
      PMDL* tail = &irp->MdlAddress;
      while (*tail) tail = &(*tail)->Next;
      *tail = mdl;
    }
  }
  return mdl;
}

// Freeing an MDL that still has a recorded user mapping is a verifier stop, and the stop reports
// which process holds it.
void IoFreeMdl(PMDL mdl) {
  uint32_t process_id = 0;
  if (kern::mdl_is_mapped_to_user(kern::io_state(), mdl, &process_id))
    verifier_stop("IoFreeMdl(%p) while it is still mapped into process %u", static_cast<void*>(mdl),
                  process_id);
  ExFreePoolWithTag(mdl, kern::kMdlTag);
}

// Nonpaged pool is already mapped in the host, so the MDL's own virtual address serves as its
// system address once the range is proven to lie inside one block.
void MmBuildMdlForNonPagedPool(PMDL mdl) {
  PVOID address = MmGetMdlVirtualAddress(mdl);
  kern::Pool::Placement placement;
  if (!kern::current_kernel().pool().locate_nonpaged(address, mdl->ByteCount, &placement))
    verifier_stop(
        "MmBuildMdlForNonPagedPool(%p): %p (+%u bytes) is not inside one nonpaged pool block",
        static_cast<void*>(mdl), address, unsigned(mdl->ByteCount));
  mdl->MappedSystemVa = address;
  mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG) {
  if (!(mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)))
    verifier_stop("MDL %p describes no locked or nonpaged pages", static_cast<void*>(mdl));
  return mdl->MappedSystemVa;
}

// A kernel-mode request adds no mapping and returns the system address; a user-mode request makes
// a new low mapping for the current process.
PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE access_mode, MEMORY_CACHING_TYPE,
                                   PVOID requested_address, ULONG, ULONG priority) {
  if (requested_address != nullptr)
    verifier_stop("MmMapLockedPagesSpecifyCache at a requested address");
  if (access_mode == KernelMode) return MmGetSystemAddressForMdlSafe(mdl, priority);
  return kern::map_to_user(mdl);
}

// Searches every process for an entry matching both the MDL and the address, but only the current
// process may remove its own. The munmap runs after the lock is released.
void MmUnmapLockedPages(PVOID base_address, PMDL mdl) {
  kern::IoManager::State& io = kern::io_state();
  const uint32_t here = kern::current_process().id();
  void* base = nullptr;
  size_t bytes = 0;
  uint32_t elsewhere = 0;
  bool closed = false;
  {
    std::lock_guard guard(io.mappings_lock);
    closed = io.mappings_closed;
    for (auto& [id, entry] : io.mappings) {
      auto& list = entry.list;
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->mdl != mdl || it->user_address != base_address) continue;
        if (id != here) {
          elsewhere = id;
          break;
        }
        base = it->base;
        bytes = it->bytes;
        list.erase(it);
        break;
      }
    }
  }
  if (base) {
    munmap(base, bytes);
    return;
  }
  if (elsewhere)
    verifier_stop("MmUnmapLockedPages(%p): mapped into process %u but unmapped from process %u",
                  base_address, elsewhere, here);
  // A kernel-mode mapping is the kernel address itself: nothing to undo. After shutdown every
  // user mapping is already gone.
  if (closed || ((mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) &&
                 base_address == mdl->MappedSystemVa))
    return;
  // Reached when the address is neither a recorded user mapping, nor the MDL's system address, nor
  // left over after shutdown.
  verifier_stop("MmUnmapLockedPages(%p): not a mapping of MDL %p", base_address,
                static_cast<void*>(mdl));
}
