// Mutex objects: a kernel mutex behind a handle of the calling process, taken by waiting on it.
#include "kernel/emu/Dispatcher.h"
#include "mutant.h"
#include "user_context.h"
#include "win32/sync.h"

namespace {

// The type has static storage, so kMutantType stays valid for the whole program.
OBJECT_TYPE g_mutant_type = {"Mutant",
                             PoolTag("Muta"),
                             nullptr,
                             nullptr,
                             MUTANT_QUERY_STATE | SYNCHRONIZE,
                             SYNCHRONIZE,
                             SYNCHRONIZE,
                             MUTANT_ALL_ACCESS};

}  // namespace

namespace win32 {
const POBJECT_TYPE kMutantType = &g_mutant_type;
}

// As with events, any name fails with ERROR_NOT_SUPPORTED, and every failure returns null.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initial_owner, LPCSTR name) {
  kern::Process& process = win32::user_process();
  if (name != nullptr) {
    win32::fail(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto* mutex = static_cast<PKMUTEX>(kern::ob_create_object(win32::kMutantType, sizeof(KMUTEX)));
  if (mutex == nullptr) {
    win32::fail_status(STATUS_INSUFFICIENT_RESOURCES);
    return nullptr;
  }
  // Level 0: user mutexes are outside the drivers' lock order.
  KeInitializeMutex(mutex, 0);
  if (initial_owner) {
    LARGE_INTEGER now{};
    // A zero timeout makes this a non-blocking acquire of the freshly signaled mutex. The creating
    // thread therefore owns it before the handle exists for any other thread.
    KeWaitForSingleObject(mutex, UserRequest, UserMode, FALSE, &now);
  }
  HANDLE handle = process.insert(mutex, MUTANT_ALL_ACCESS);
  ObDereferenceObject(mutex);  // the handle holds it now
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL ReleaseMutex(HANDLE handle) {
  win32::user_process();
  PVOID object = nullptr;
  // Only SYNCHRONIZE is required, so any handle that can be waited on can also release.
  const NTSTATUS status =
      ObReferenceObjectByHandle(handle, SYNCHRONIZE, win32::kMutantType, UserMode, &object, nullptr);
  if (!NT_SUCCESS(status)) return win32::fail_status(status);
  auto* mutex = static_cast<PKMUTEX>(object);
  BOOL result = TRUE;
  // Only the owning thread may release; any other thread gets ERROR_NOT_OWNER and the mutex is
  // left as it was. FALSE says no wait call follows at once.
  if (KeIsMutexOwnedByCurrentThread(mutex)) {
    KeReleaseMutex(mutex, FALSE);
  } else {
    result = win32::fail(ERROR_NOT_OWNER);
  }
  ObDereferenceObject(object);
  return result;
}
