// CreateThread: a platform thread of the machine that acts for the calling thread's process.
#include <new>

#include "kernel/emu/Dispatcher.h"
#include "user_context.h"
#include "win32/thread.h"

namespace {

struct ThreadStart {
  LPTHREAD_START_ROUTINE routine;
  LPVOID parameter;
};

void run_user_thread(PVOID context) {
  const ThreadStart start = *static_cast<ThreadStart*>(context);
  delete static_cast<ThreadStart*>(context);
  start.routine(start.parameter);
}

}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creation_flags, LPDWORD thread_id) {
  kern::Process& process = win32::user_process();
  if (start == nullptr) {
    win32::fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (creation_flags & CREATE_SUSPENDED) {
    win32::fail(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto* context = new ThreadStart{start, parameter};
  PKTHREAD thread = process.kernel().dispatcher().create_thread(process.name() + " thread",
                                                                run_user_thread, context, &process);
  HANDLE handle = process.insert(thread, THREAD_ALL_ACCESS);
  ObDereferenceObject(thread);  // the handle holds it now
  if (thread_id) *thread_id = DWORD(reinterpret_cast<uintptr_t>(handle));
  SetLastError(ERROR_SUCCESS);
  return handle;
}
