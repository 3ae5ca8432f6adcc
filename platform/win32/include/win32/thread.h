// Threads of a user process.
#pragma once

#include "win32/base.h"

using THREAD_START_ROUTINE = DWORD(LPVOID parameter);
using LPTHREAD_START_ROUTINE = THREAD_START_ROUTINE*;

constexpr DWORD CREATE_SUSPENDED = 0x00000004;
constexpr ACCESS_MASK THREAD_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3FF;

// A platform thread acting for the calling thread's process. The handle is waitable (signalled
// when the thread has ended). `thread_id` gets the handle's value, which is unique in the process
// while the handle is open. CREATE_SUSPENDED is not supported (ERROR_NOT_SUPPORTED).
HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack_size, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD creation_flags, LPDWORD thread_id);
