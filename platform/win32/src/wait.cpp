// Waits on handles of the calling process, and Sleep; all through the platform's dispatcher, so
// they run on the machine's clock.
#include <algorithm>
#include <vector>

#include "kernel/emu/Dispatcher.h"
#include "mutant.h"
#include "user_context.h"
#include "win32/sync.h"

namespace {

// Only events, threads and mutants can be waited on here.
bool waitable(PVOID object) {
  const POBJECT_TYPE type = kern::ob_header(object)->type;
  return type == ExEventObjectType || type == PsThreadType || type == win32::kMutantType;
}

// Relative time-out in 100 ns units; null for INFINITE.
PLARGE_INTEGER timeout_for(DWORD milliseconds, LARGE_INTEGER* storage) {
  if (milliseconds == INFINITE) return nullptr;
  // Negative means relative: 250 ms becomes -2,500,000 units of 100 ns.
  storage->QuadPart = -LONGLONG(milliseconds) * 10'000;
  return storage;
}

}  // namespace

// Each handle is referenced once, the distinct objects are handed to the dispatcher, and its
// result is mapped back to the caller's handle indices.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                             DWORD milliseconds) {
  win32::user_process();
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    win32::fail(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // The dispatcher waits on distinct objects; `first_index` maps each back to the lowest index
  // it appears at, which is what a wait-any reports.
  std::vector<PVOID> objects;
  std::vector<DWORD> first_index;
  bool duplicates = false;
  DWORD error = ERROR_SUCCESS;
  // The loop stops at the first error; references already taken are dropped in the release loop
  // below.
  for (DWORD i = 0; i < count && error == ERROR_SUCCESS; ++i) {
    PVOID object = nullptr;
    const NTSTATUS status =
        ObReferenceObjectByHandle(handles[i], SYNCHRONIZE, nullptr, UserMode, &object, nullptr);
    if (!NT_SUCCESS(status)) {
      error = RtlNtStatusToDosError(status);
      break;
    }
    // A non-waitable object still goes into `objects` (or is dropped as a duplicate), so its
    // reference is released with the rest.
    if (!waitable(object)) error = ERROR_INVALID_HANDLE;
    // A repeated object is waited on only once, and its extra reference is dropped at once.
    if (std::find(objects.begin(), objects.end(), object) != objects.end()) {
      duplicates = true;
      ObDereferenceObject(object);
      continue;
    }
    objects.push_back(object);
    first_index.push_back(i);
  }
  // Wait-all on a repeated object is refused.
  if (error == ERROR_SUCCESS && duplicates && wait_all) error = ERROR_INVALID_PARAMETER;

  NTSTATUS status = STATUS_UNSUCCESSFUL;
  if (error == ERROR_SUCCESS) {
    LARGE_INTEGER storage;
    KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS];
    status = KeWaitForMultipleObjects(ULONG(objects.size()), objects.data(),
                                      wait_all ? WaitAll : WaitAny, UserRequest, UserMode, FALSE,
                                      timeout_for(milliseconds, &storage),
                                      objects.size() > THREAD_WAIT_OBJECTS ? blocks : nullptr);
  }
  // Every reference is dropped whether or not the wait ran.
  for (PVOID object : objects) ObDereferenceObject(object);
  if (error != ERROR_SUCCESS) {
    win32::fail(error);
    return WAIT_FAILED;
  }
  const auto n = NTSTATUS(objects.size());
  if (status == STATUS_TIMEOUT) return WAIT_TIMEOUT;
  // With handles e1, e2, e1 the objects are e1, e2 and first_index is 0, 1; STATUS_WAIT_0 + 1
  // gives WAIT_OBJECT_0 + 1.
  if (status >= STATUS_WAIT_0 && status < STATUS_WAIT_0 + n)
    return WAIT_OBJECT_0 + first_index[size_t(status)];
  if (status >= STATUS_ABANDONED_WAIT_0 && status < STATUS_ABANDONED_WAIT_0 + n)
    return WAIT_ABANDONED_0 + first_index[size_t(status - STATUS_ABANDONED_WAIT_0)];
  win32::fail_status(status);
  return WAIT_FAILED;
}

// A single-object wait is a wait-any on one handle.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

void Sleep(DWORD milliseconds) {
  win32::user_process();
  LARGE_INTEGER storage;
  // Sleep(INFINITE) passes a null interval to the dispatcher.
  PLARGE_INTEGER interval = timeout_for(milliseconds, &storage);
  KeDelayExecutionThread(UserMode, FALSE, interval);
}
