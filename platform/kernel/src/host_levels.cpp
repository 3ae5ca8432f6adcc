// Real time: a machine thread's level on the host's scheduler follows its IRQL and its priority.
#include "kernel/emu/Dispatcher.h"
#include "kernel_private.h"

namespace kern {

void Dispatcher::apply_host_level(PKTHREAD thread) const {
  if (!host_priorities_) return;
  HostLevel level = thread->base_level.load(std::memory_order_relaxed);
  if (thread->irql >= DISPATCH_LEVEL && level < HostLevel::kDispatch) level = HostLevel::kDispatch;
  host_set_level(level);
}

void Dispatcher::set_base_level(PKTHREAD thread, HostLevel level) const {
  thread->base_level.store(level, std::memory_order_relaxed);
  if (thread == current_thread_or_null()) apply_host_level(thread);
}

}  // namespace kern
