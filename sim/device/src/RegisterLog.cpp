/*
 * Keeps the newest register accesses up to a capacity, dropping the oldest and counting each drop.
 * Capacity zero records nothing.
 */
#include "sim/RegisterLog.h"

namespace sim {

void RegisterLog::add(const RegisterAccess& access) {
  if (capacity_ == 0) return;
  if (entries_.size() == capacity_) {
    entries_.pop_front();
    ++dropped_;
  }
  entries_.push_back(access);
}

void RegisterLog::set_capacity(size_t capacity) {
  capacity_ = capacity;
  while (entries_.size() > capacity_) {
    entries_.pop_front();
    ++dropped_;
  }
}

}  // namespace sim
