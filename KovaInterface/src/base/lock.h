// The library's one recursive, process-wide lock. Every object's lock goes to it; an object only
// decides whether a lock is taken at all.
#pragma once

namespace vesk::kova {

class base;

void lock(base* object);
void unlock(base* object);
// Takes the lock only when it is free or already the caller's; true when taken. For a thread that
// must stay able to end while another holds the lock (it polls instead of blocking).
bool try_lock();

// Holds the lock for its scope when built from an object; built from null it holds nothing.
class lock_guard {
 public:
  explicit lock_guard(base* object) : object_(object) {
    if (object_ != nullptr) lock(object_);
  }
  ~lock_guard() {
    if (object_ != nullptr) unlock(object_);
  }
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;

 private:
  base* object_;
};

// Releases the lock a successful try_lock took.
class held_lock {
 public:
  explicit held_lock(base* object) : object_(object) {}
  ~held_lock() { unlock(object_); }
  held_lock(const held_lock&) = delete;
  held_lock& operator=(const held_lock&) = delete;

 private:
  base* object_;
};

// Holds the lock for its scope, for code that reaches objects it has not resolved yet.
class global_lock_guard {
 public:
  global_lock_guard() { lock(nullptr); }
  ~global_lock_guard() { unlock(nullptr); }
  global_lock_guard(const global_lock_guard&) = delete;
  global_lock_guard& operator=(const global_lock_guard&) = delete;
};

}  // namespace vesk::kova
