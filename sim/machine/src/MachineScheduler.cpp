/*
 * Runs tasks in due-time order on the machine clock. at() files each task under (due, sequence)
 * and moves the one kernel timer only when the new task has become the earliest. The timer's DPC
 * runs every task that is due and then re-arms the timer for the next one.
 */
#include "MachineScheduler.h"

#include "kernel/emu/Dispatcher.h"

namespace sim {

MachineScheduler::MachineScheduler(kern::Kernel& kernel) : kernel_(kernel) {
  KeInitializeTimer(&timer_);
  KeInitializeDpc(&dpc_, timer_dpc, this);
}

int64_t MachineScheduler::now() const {
  return kernel_.dispatcher().now();
}

void MachineScheduler::at(int64_t due, Task task) {
  std::lock_guard guard(lock_);
  if (stopped_) return;
  // The rising sequence keeps keys unique, so tasks given the same time run in the order they were
  // given.
  const auto key = std::pair(due, ++sequence_);
  tasks_.emplace(key, std::move(task));
  if (tasks_.begin()->first == key) arm_locked();
}

// The timer fires at the earliest task's time (at once when that has passed).
void MachineScheduler::arm_locked() {
  kern::Dispatcher& dispatcher = kernel_.dispatcher();
  LARGE_INTEGER due;
  due.QuadPart = dispatcher.boot_system_time() + tasks_.begin()->first.first;  // absolute
  dispatcher.set_timer(&timer_, due, 0, &dpc_);
}

void MachineScheduler::timer_dpc(PKDPC, PVOID context, PVOID, PVOID) {
  static_cast<MachineScheduler*>(context)->run_due();
}

void MachineScheduler::run_due() {
  for (;;) {
    std::unique_lock guard(lock_);
    if (tasks_.empty()) return;
    if (tasks_.begin()->first.first > now()) {
      arm_locked();
      return;
    }
    const auto first = tasks_.begin();
    const Task task = std::move(first->second);
    tasks_.erase(first);
    // Unlocking before the call means a task that adds tasks does not find the lock held by this
    // loop.
    guard.unlock();
    if (task) task();  // may add tasks, which then run in this loop when due
  }
}

void MachineScheduler::stop() {
  {
    std::lock_guard guard(lock_);
    stopped_ = true;
    tasks_.clear();
  }
  kern::Dispatcher& dispatcher = kernel_.dispatcher();
  dispatcher.cancel_timer(&timer_);
  dispatcher.remove_dpc(&dpc_);
  dispatcher.flush_dpcs();
}

}  // namespace sim
