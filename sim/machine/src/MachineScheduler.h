// The machine's scheduler for simulated hardware: a task runs on the DPC thread at
// DISPATCH_LEVEL once the machine clock reaches its time. One kernel timer stands for the
// earliest task, so in virtual time the clock jumps straight to it.
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "kernel/emu/Kernel.h"
#include "kernel/timer.h"
#include "sim/Scheduler.h"
#include "kernel/emu/LendingMutex.h"

namespace sim {

class MachineScheduler final : public Scheduler {
 public:
  explicit MachineScheduler(kern::Kernel& kernel);
  MachineScheduler(const MachineScheduler&) = delete;
  MachineScheduler& operator=(const MachineScheduler&) = delete;

  int64_t now() const override;
  void at(int64_t due, Task task) override;
  // Drops every task not yet run (and every later one) and waits for a task that is running.
  // From a thread of the machine, at PASSIVE_LEVEL.
  void stop();

 private:
  static void timer_dpc(PKDPC dpc, PVOID context, PVOID, PVOID);
  void run_due();
  void arm_locked();

  kern::Kernel& kernel_;
  KTIMER timer_{};
  KDPC dpc_{};
  kern::LendingMutex lock_;
  std::map<std::pair<int64_t, uint64_t>, Task> tasks_;  // (due, order given) -> task
  uint64_t sequence_ = 0;
  bool stopped_ = false;
};

}  // namespace sim
