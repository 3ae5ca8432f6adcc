// Events, mutexes, waits and sleeping, all on the machine's clock.
#pragma once

#include "win32/base.h"

constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_ABANDONED_0 = 0x00000080;
constexpr DWORD WAIT_TIMEOUT = 0x00000102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// Unnamed events only (a name fails with ERROR_NOT_SUPPORTED). The handle grants
// EVENT_ALL_ACCESS. Returns null with the last error set on failure.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manual_reset, BOOL initial_state,
                    LPCSTR name);
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES security, BOOL manual_reset, BOOL initial_state,
                    LPCWSTR name);
inline HANDLE CreateEvent(LPSECURITY_ATTRIBUTES security, BOOL manual_reset, BOOL initial_state,
                          LPCSTR name) {
  return CreateEventA(security, manual_reset, initial_state, name);
}
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Unnamed mutexes only (a name fails with ERROR_NOT_SUPPORTED). A mutex is recursive for its
// owner: each wait that takes it needs one release. `initial_owner` makes the calling thread the
// owner. A thread must release what it owns before it ends (the verifier stops the machine
// otherwise). The handle grants MUTANT_ALL_ACCESS.
constexpr ACCESS_MASK MUTANT_QUERY_STATE = 0x0001;
constexpr ACCESS_MASK MUTANT_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | MUTANT_QUERY_STATE;
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL initial_owner, LPCSTR name);
// FALSE with ERROR_NOT_OWNER when the calling thread does not own the mutex.
BOOL ReleaseMutex(HANDLE mutex);

// Events, mutexes and threads can be waited on. Wait-any returns the lowest signalled index; a handle may
// appear more than once (not in a wait-all, which fails with ERROR_INVALID_PARAMETER).
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds);

void Sleep(DWORD milliseconds);
