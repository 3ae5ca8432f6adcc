// Threads of a user process.
#pragma once

#include "win32/base.h"

using THREAD_START_ROUTINE = DWORD(LPVOID parameter);
using LPTHREAD_START_ROUTINE = THREAD_START_ROUTINE*;

constexpr DWORD CREATE_SUSPENDED = 0x00000004;
constexpr ACCESS_MASK THREAD_SET_INFORMATION = 0x0020;
constexpr ACCESS_MASK THREAD_QUERY_INFORMATION = 0x0040;
constexpr ACCESS_MASK THREAD_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3FF;

constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

// A platform thread acting for the calling thread's process. The handle is waitable (signalled
// when the thread has ended). `thread_id` gets the thread's identifier (GetCurrentThreadId on
// that thread). CREATE_SUSPENDED is not supported (ERROR_NOT_SUPPORTED). A machine can be told to
// fail a coming creation (win32/emu/Environment.h).
HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack_size, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD creation_flags, LPDWORD thread_id);

// Unique among the threads of the machine, never 0.
DWORD GetCurrentThreadId();
// A pseudo handle that stands for the calling thread in the calls below; it needs no closing.
HANDLE GetCurrentThread();

// Priorities are recorded, not scheduled: the machine runs its threads in its own order. A value
// outside the THREAD_PRIORITY_* levels fails with ERROR_INVALID_PARAMETER.
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);  // THREAD_PRIORITY_ERROR_RETURN on failure
