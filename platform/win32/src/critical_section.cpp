// Critical sections over a level-0 kernel mutex.
#include "win32/critical_section.h"

#include <atomic>

#include "kernel/emu/Dispatcher.h"

// A kernel mutex is recursive for its owner, so the owning thread may enter again. It must leave
// once per enter.
void InitializeCriticalSection(LPCRITICAL_SECTION section) {
  KeInitializeMutex(&section->Mutex, 0);
}

// Nothing is freed here; the only effect is to stop the machine when a thread still owns the
// section. The owner field is read atomically because another thread may set it.
void DeleteCriticalSection(LPCRITICAL_SECTION section) {
  const PKTHREAD owner =
      std::atomic_ref(section->Mutex.OwnerThread).load(std::memory_order_relaxed);
  if (owner != nullptr)
    kern::verifier_stop("critical section %p deleted while thread '%s' owns it",
                        static_cast<void*>(section), owner->name.c_str());
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
  KeWaitForSingleObject(&section->Mutex, UserRequest, UserMode, FALSE, nullptr);
}

// A zero timeout makes the wait return at once. Any status other than STATUS_SUCCESS (a timeout
// when another thread owns it) gives FALSE, while the owner itself gets TRUE again.
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
  LARGE_INTEGER now{};
  return KeWaitForSingleObject(&section->Mutex, UserRequest, UserMode, FALSE, &now) ==
                 STATUS_SUCCESS
             ? TRUE
             : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
  KeReleaseMutex(&section->Mutex, FALSE);
}
