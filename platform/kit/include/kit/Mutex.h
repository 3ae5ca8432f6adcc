// A kernel mutex ranked for the platform's lock-order check. Recursive for its owner.
#pragma once

#include "kernel/sync.h"
#include "kit/PoolObject.h"

namespace kit {

// The KMUTEX lives in a nonpaged block of its own, so the Mutex object itself may sit anywhere.
// A thread holding mutexes may only take one of a higher level (0 = not checked); the kernel
// stops the machine on a violation.
class Mutex : public PoolObject {
 public:
  Mutex() = default;
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // STATUS_INSUFFICIENT_RESOURCES when the pool is exhausted.
  NTSTATUS initialize(ULONG level);
  // A Mutex in a pool block of its own, initialised; null when the pool is exhausted.
  static Mutex* create(ULONG level);

  void lock(kern::WaitSite site = {});
  void unlock();
  bool owned() const;  // by the calling thread
  ULONG level() const;

  PKMUTEX get() { return mutex_; }

 private:
  PKMUTEX mutex_ = nullptr;
};

class MutexGuard {
 public:
  explicit MutexGuard(Mutex& mutex, kern::WaitSite site = {}) : mutex_(mutex) {
    mutex_.lock(site);
  }
  ~MutexGuard() { mutex_.unlock(); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace kit
