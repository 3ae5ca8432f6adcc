/*
 * Turns the priority and multimedia task the environment has recorded for a thread into the
 * dispatcher's host level for it. Either TIME_CRITICAL priority or a "Pro Audio" task gives
 * kTimeCritical, and anything else gives kNormal.
 */
#include "thread_level.h"

#include "win32/emu/Environment.h"
#include "win32/thread.h"

namespace win32 {

void apply_thread_level(PKTHREAD thread) {
  kern::Kernel& kernel = *thread->kernel;
  const Environment& environment = Environment::of(kernel);
  // A thread that has since left TIME_CRITICAL and has no "Pro Audio" task falls back to kNormal.
  const bool time_critical = environment.thread_priority(thread->id) ==
                                 THREAD_PRIORITY_TIME_CRITICAL ||
                             environment.mm_task(thread->id) == "Pro Audio";
  kernel.dispatcher().set_base_level(
      thread, time_critical ? kern::HostLevel::kTimeCritical : kern::HostLevel::kNormal);
}

}  // namespace win32
