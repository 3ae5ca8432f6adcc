// Memory descriptor lists: a buffer described so it can be mapped elsewhere. Nonpaged pool can be
// mapped into an emulated process, at an address below 4 GiB that aliases the kernel's view.
#pragma once

#include "kernel/types.h"

// An emulated process as drivers see it (an opaque pointer to compare and store).
struct EPROCESS;
using PEPROCESS = EPROCESS*;

constexpr ULONG PAGE_SIZE = 4096;
constexpr ULONG PAGE_SHIFT = 12;

struct MDL {
  MDL* Next;
  CSHORT Size;
  CSHORT MdlFlags;
  PEPROCESS Process;
  PVOID MappedSystemVa;
  PVOID StartVa;  // page-aligned start of the described range
  ULONG ByteCount;
  ULONG ByteOffset;
};
using PMDL = MDL*;

constexpr CSHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
constexpr CSHORT MDL_PAGES_LOCKED = 0x0002;
constexpr CSHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;
constexpr CSHORT MDL_ALLOCATED_FIXED_SIZE = 0x0008;
constexpr CSHORT MDL_PARTIAL = 0x0010;
constexpr CSHORT MDL_WRITE_OPERATION = 0x0080;

enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };
enum MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };
enum LOCK_OPERATION { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 };

inline PVOID MmGetMdlVirtualAddress(const MDL* mdl) {
  return static_cast<PUCHAR>(mdl->StartVa) + mdl->ByteOffset;
}
inline ULONG MmGetMdlByteCount(const MDL* mdl) {
  return mdl->ByteCount;
}
inline ULONG MmGetMdlByteOffset(const MDL* mdl) {
  return mdl->ByteOffset;
}

struct IRP;

// Allocates an MDL for `length` bytes at `virtual_address`. With an IRP it becomes the IRP's
// MdlAddress (or is chained behind it when `secondary_buffer`).
PMDL IoAllocateMdl(PVOID virtual_address, ULONG length, BOOLEAN secondary_buffer,
                   BOOLEAN charge_quota, IRP* irp);
// Verifier stop when the MDL is still mapped into a process.
void IoFreeMdl(PMDL mdl);
void MmBuildMdlForNonPagedPool(PMDL mdl);
// Kernel address of the described buffer (null when the MDL was never built or mapped).
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority);
// KernelMode: the kernel address. UserMode: maps the pages into the calling thread's process
// below 4 GiB; null when that cannot be done (range not in nonpaged pool, no room below 4 GiB).
// A requested address is not supported (verifier stop).
PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE access_mode,
                                   MEMORY_CACHING_TYPE cache_type, PVOID requested_address,
                                   ULONG bug_check_on_failure, ULONG priority);
// Undoes a mapping made by MmMapLockedPagesSpecifyCache, in the process that made it.
void MmUnmapLockedPages(PVOID base_address, PMDL mdl);
