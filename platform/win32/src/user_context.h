// What every win32 call needs: the calling thread's user process and error reporting.
#pragma once

#include "kernel/emu/Kernel.h"
#include "win32/base.h"

namespace win32 {

// The process the calling thread acts for; verifier stop on a thread outside every machine or
// one that acts for no user process.
kern::Process& user_process();

// Sets the last error and returns FALSE.
BOOL fail(DWORD error);
inline BOOL fail_status(NTSTATUS status) {
  return fail(RtlNtStatusToDosError(status));
}

}  // namespace win32
