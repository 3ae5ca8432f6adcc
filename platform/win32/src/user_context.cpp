/*
 * Finds the user process behind the calling thread and gives win32 calls a shared way to fail.
 * Every call that needs the process goes through user_process, which stops the verifier rather
 * than returning when the calling context is wrong.
 */
#include "user_context.h"

#include "kernel/emu/Dispatcher.h"

namespace win32 {

kern::Process& user_process() {
  PKTHREAD thread = kern::current_thread_or_null();
  // A thread the dispatcher does not know cannot reach any kernel or environment.
  if (thread == nullptr)
    kern::verifier_stop("win32 call on a thread outside every machine (kern::ThreadScope)");
  // Threads with no process and threads of the system process are both refused.
  if (thread->process == nullptr || thread->process->is_system())
    kern::verifier_stop(
        "win32 call on thread '%s', which acts for no user process (kern::ProcessScope)",
        thread->name.c_str());
  return *thread->process;
}

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace win32
