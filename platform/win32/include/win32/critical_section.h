// Critical sections: a recursive lock of one process, taken by a platform wait on the machine.
#pragma once

#include "kernel/sync.h"
#include "win32/base.h"

// A level-0 kernel mutex: waiting for it lets the machine's clock move while the holder sleeps,
// and it stays outside the drivers' lock order. It belongs to no machine, so a section can be set
// up and torn down by static initialisation with no machine joined and serve one machine after
// another, as long as it is free when the machine changes.
struct CRITICAL_SECTION {
  KMUTEX Mutex;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

// Need no machine.
void InitializeCriticalSection(LPCRITICAL_SECTION section);
// Deleting a section that a thread owns is a verifier stop.
void DeleteCriticalSection(LPCRITICAL_SECTION section);

// These need the calling thread joined to a machine. Recursive for the owner: each take needs one
// Leave. TryEnter takes the section when it is free or already the caller's, without waiting.
// Leaving a section the caller does not own is a verifier stop.
void EnterCriticalSection(LPCRITICAL_SECTION section);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
