// Work the simulated hardware does later, at a time on the machine clock: a device accepting a
// clock, a host claiming a device after a reset. A machine runs tasks on one of its threads at
// DISPATCH_LEVEL (they may call the bus); a test without a machine steps a ManualScheduler.
#pragma once

#include <cstdint>
#include <functional>

namespace sim {

class Scheduler {
 public:
  using Task = std::function<void()>;

  virtual ~Scheduler() = default;
  // Machine interrupt time, 100 ns units.
  virtual int64_t now() const = 0;
  // Runs `task` once the clock has reached `due` (interrupt time, 100 ns units; a time already
  // past runs it as soon as possible). Tasks due at the same time run in the order they were
  // given. Whatever a task refers to must outlive the scheduler, or the task's run.
  virtual void at(int64_t due, Task task) = 0;
  void after(int64_t delay_100ns, Task task) { at(now() + delay_100ns, std::move(task)); }
};

}  // namespace sim
