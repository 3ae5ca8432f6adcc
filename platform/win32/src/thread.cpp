// CreateThread: a platform thread of the machine that acts for the calling thread's process.
// Thread identifiers and priorities (recorded; in real time they act on the host).
#include <new>
#include <string>

#include "kernel/emu/Dispatcher.h"
#include "thread_level.h"
#include "user_context.h"
#include "win32/emu/Environment.h"
#include "win32/thread.h"

namespace {

// Heap record carrying CreateThread's routine and parameter to run_user_thread.
struct ThreadStart {
  LPTHREAD_START_ROUTINE routine;
  LPVOID parameter;
};

// The record is copied and freed before the routine runs, and the routine's return value is
// dropped.
void run_user_thread(PVOID context) {
  const ThreadStart start = *static_cast<ThreadStart*>(context);
  delete static_cast<ThreadStart*>(context);
  start.routine(start.parameter);
}

// What GetCurrentThread returns; it is no handle of any table.
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(~uintptr_t{1});

// The identifier of the thread behind `handle` (or the pseudo handle), if `access` is granted.
bool thread_id_of(HANDLE handle, ACCESS_MASK access, DWORD* id) {
  // Called only for its check of the calling context.
  win32::user_process();
  // The pseudo handle needs no table lookup or access check: it always means the calling thread.
  if (handle == kCurrentThread) {
    *id = kern::current_thread()->id;
    return true;
  }
  PVOID object = nullptr;
  const NTSTATUS status =
      ObReferenceObjectByHandle(handle, access, PsThreadType, UserMode, &object, nullptr);
  // fail_status sets the last error and returns FALSE, which converts to false here.
  if (!NT_SUCCESS(status)) return win32::fail_status(status);
  *id = static_cast<PKTHREAD>(object)->id;
  ObDereferenceObject(object);
  return true;
}

// The thread behind `handle` (already checked by thread_id_of) takes its level on the host.
void apply_level_of(HANDLE handle) {
  // The pseudo handle goes straight to the calling thread's record.
  if (handle == kCurrentThread) {
    win32::apply_thread_level(kern::current_thread());
    return;
  }
  PVOID object = nullptr;
  // A failed reference is ignored, since thread_id_of has already checked the handle with the same
  // access.
  if (!NT_SUCCESS(ObReferenceObjectByHandle(handle, THREAD_SET_INFORMATION, PsThreadType,
                                            UserMode, &object, nullptr)))
    return;
  win32::apply_thread_level(static_cast<PKTHREAD>(object));
  ObDereferenceObject(object);
}

// Only the seven named priority levels are accepted; any other number is refused.
bool valid_priority(int priority) {
  switch (priority) {
    case THREAD_PRIORITY_IDLE:
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
    case THREAD_PRIORITY_TIME_CRITICAL:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Starts `start` on a new dispatcher thread that acts for the calling process and returns a handle
// to it with all access.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creation_flags, LPDWORD thread_id) {
  kern::Process& process = win32::user_process();
  if (start == nullptr) {
    win32::fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Suspended creation is not supported.
  if (creation_flags & CREATE_SUSPENDED) {
    win32::fail(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  // A thread creation failure planned by the environment is reported before any thread is made.
  if (const auto error = win32::Environment::of(process.kernel()).next_thread_creation()) {
    win32::fail(*error);
    return nullptr;
  }
  auto* context = new ThreadStart{start, parameter};
  PKTHREAD thread = process.kernel().dispatcher().try_create_thread(
      process.name() + " thread", run_user_thread, context, &process);
  if (thread == nullptr) {
    // run_user_thread never runs for a thread that was not made, so the context is freed here.
    delete context;
    win32::fail(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HANDLE handle = process.insert(thread, THREAD_ALL_ACCESS);
  if (thread_id) *thread_id = thread->id;
  ObDereferenceObject(thread);  // the handle holds it now
  SetLastError(ERROR_SUCCESS);
  return handle;
}

DWORD GetCurrentThreadId() {
  return kern::current_thread()->id;
}

HANDLE GetCurrentThread() {
  return kCurrentThread;
}

// The handle is checked first, then every call is recorded, an invalid priority included, and only
// then is an invalid one refused.
BOOL SetThreadPriority(HANDLE thread, int priority) {
  win32::Environment& environment = win32::Environment::of(win32::user_process().kernel());
  DWORD id = 0;
  if (!thread_id_of(thread, THREAD_SET_INFORMATION, &id)) return FALSE;
  const bool valid = valid_priority(priority);
  environment.record({"SetThreadPriority", std::to_string(priority), GetCurrentThreadId(), valid});
  if (!valid) return win32::fail(ERROR_INVALID_PARAMETER);
  // The priority is stored before apply_level_of, because apply_thread_level reads it back from
  // the environment.
  environment.set_thread_priority(id, priority);
  apply_level_of(thread);
  return TRUE;
}

int GetThreadPriority(HANDLE thread) {
  win32::Environment& environment = win32::Environment::of(win32::user_process().kernel());
  DWORD id = 0;
  // A handle that fails the query check gives THREAD_PRIORITY_ERROR_RETURN.
  if (!thread_id_of(thread, THREAD_QUERY_INFORMATION, &id)) return THREAD_PRIORITY_ERROR_RETURN;
  return environment.thread_priority(id);
}
