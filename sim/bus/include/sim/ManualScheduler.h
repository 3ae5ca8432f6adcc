// A scheduler a test steps by hand: time moves only in advance(), and due tasks run there, on
// the test's thread, in order.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "sim/Scheduler.h"

namespace sim {

class ManualScheduler final : public Scheduler {
 public:
  int64_t now() const override {
    std::lock_guard guard(lock_);
    return now_;
  }
  void at(int64_t due, Task task) override {
    std::lock_guard guard(lock_);
    tasks_.emplace(std::pair(due, ++sequence_), std::move(task));
  }
  // Moves the clock on by `delta_100ns`, running each task as its time comes (a task may add
  // more; those run too when they fall due within the step).
  void advance(int64_t delta_100ns) {
    std::unique_lock guard(lock_);
    const int64_t end = now_ + delta_100ns;
    while (!tasks_.empty() && tasks_.begin()->first.first <= end) {
      const auto first = tasks_.begin();
      now_ = std::max(now_, first->first.first);
      const Task task = std::move(first->second);
      tasks_.erase(first);
      guard.unlock();
      if (task) task();
      guard.lock();
    }
    now_ = end;
  }
  size_t pending() const {
    std::lock_guard guard(lock_);
    return tasks_.size();
  }

 private:
  mutable std::mutex lock_;
  int64_t now_ = 0;
  uint64_t sequence_ = 0;
  std::map<std::pair<int64_t, uint64_t>, Task> tasks_;
};

}  // namespace sim
