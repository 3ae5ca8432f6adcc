// Handles the library has let go of while their notifications still wait in the GUI queue. The
// library marks them from whichever thread notifies, before the handle dies; the GUI thread asks
// before it passes a queued handle back. The lock is held only around the set, never around a
// call into the library.
#pragma once

#include <mutex>
#include <set>

class DeadHandles {
 public:
  void mark(const void* handle) {
    std::lock_guard guard(lock_);
    dead_.insert(handle);
  }
  // A new object at an address that was freed before.
  void revive(const void* handle) {
    std::lock_guard guard(lock_);
    dead_.erase(handle);
  }
  bool dead(const void* handle) const {
    std::lock_guard guard(lock_);
    return dead_.contains(handle);
  }

 private:
  mutable std::mutex lock_;
  std::set<const void*> dead_;
};

// The panel's one set (the bridge fills it).
DeadHandles& dead_handles();
