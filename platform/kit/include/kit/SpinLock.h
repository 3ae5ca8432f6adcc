// A spin lock and its scoped holder. Holding it raises the thread to DISPATCH_LEVEL.
#pragma once

#include "kernel/sync.h"

namespace kit {

class SpinLock {
 public:
  SpinLock() { KeInitializeSpinLock(&lock_); }
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  // Returns the IRQL to restore in unlock().
  KIRQL lock() {
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    return old;
  }
  void unlock(KIRQL old) { KeReleaseSpinLock(&lock_, old); }
  // For callers already at DISPATCH_LEVEL (DPCs, bus callbacks).
  void lock_at_dpc() { KeAcquireSpinLockAtDpcLevel(&lock_); }
  void unlock_from_dpc() { KeReleaseSpinLockFromDpcLevel(&lock_); }

  PKSPIN_LOCK get() { return &lock_; }

 private:
  KSPIN_LOCK lock_;
};

// Keeps the saved IRQL so an early return cannot leave the thread at DISPATCH_LEVEL.
class SpinLockGuard {
 public:
  explicit SpinLockGuard(SpinLock& lock) : lock_(lock), old_(lock.lock()) {}
  ~SpinLockGuard() {
    if (held_) lock_.unlock(old_);
  }
  SpinLockGuard(const SpinLockGuard&) = delete;
  SpinLockGuard& operator=(const SpinLockGuard&) = delete;

  void unlock() {
    held_ = false;
    lock_.unlock(old_);
  }
  void lock() {
    old_ = lock_.lock();
    held_ = true;
  }

 private:
  SpinLock& lock_;
  KIRQL old_;
  bool held_ = true;
};

}  // namespace kit
