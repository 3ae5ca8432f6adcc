// The system with its buses: the bus list, the bus arrival and removal that the scans find, and
// the root that the library's client holds. T is the bus class.
#pragma once

#include <algorithm>
#include <deque>
#include <string>
#include <type_traits>

#include "lock.h"
#include "reference.h"
#include "system_impl.h"

namespace vesk::kova {

template <class T>
class system : public system_impl {
 public:
  // A new system under a root reference, created (the first scan included). When creation
  // throws, the system is released, which undoes what it made, and the exception passes on.
  static reference<system> static_create() {
    reference<system> root(new system, nullptr);
    root->create();
    return root;
  }

  ~system() override {
    // The arrival thread scans through this object: it ends before the list goes.
    stop();
    lock_guard guard(this);
    while (!buses_.empty()) buses_.pop_back();
  }

  // S1-S3. A listed bus goes when no interface is present, and also when its control device went
  // away under it (its re-open found none) even if an interface is back: the next step then
  // builds a fresh bus that hears from the control device there is now. A bus whose re-open was
  // only refused for a while stays; its notification thread opens it again.
  bool scan() override {
    lock_guard guard(this);
    bool changed = false;
    for (auto entry = buses_.begin(); entry != buses_.end();) {
      T* listed = entry->get();
      const bool lost = !listed->driver_open() && listed->control_device_missing();
      if (present(listed->id()) && !lost) {
        ++entry;
        continue;
      }
      // Its thread ends while the list still holds the bus: a reaction holding one of its devices
      // would otherwise delete the bus on that very thread, which then waits for itself.
      listed->stop_notification_thread();
      listed->unmount();
      entry = buses_.erase(entry);
      changed = true;
    }
    return system_impl::scan() || changed;
  }

  void update() override {
    lock_guard guard(this);
    for (auto& listed : buses_) listed->devices_diff();
  }

  // A1-A13. When the arrival fails after devices were announced, their removal is announced
  // before the bus and they are deleted: a client never keeps a handle it was not told is gone.
  bool bus_arrival(const std::string& id) override {
    lock_guard guard(this);
    if (std::any_of(buses_.begin(), buses_.end(),
                    [&id](const reference<T>& listed) { return listed->id() == id; }))
      return false;
    reference<T> made(new_bus(), this);
    if (!made) return false;
    try {
      made->create(this, id);
      made->open();
      made->refresh();
      made->devices_scan();
    } catch (...) {
      made->announce_arrival_failure();
      throw;
    }
    buses_.push_back(made);
    made->ready_set();
    made->mount();
    made->state_diff();
    made->devices_changed();
    return true;
  }

  // Ends the arrival thread and every listed bus's notification thread while the caller still
  // holds the system. Then nothing but the caller touches the objects when it lets the system go:
  // a library thread releasing a reference into a system being deleted would delete what the
  // system's lists still hold, or a bus on its own notification thread.
  void quiesce() {
    stop();
    lock_guard guard(this);
    for (auto& listed : buses_) listed->stop_notification_thread();
  }

  // A bus class that needs more than a default construction supplies its own factory.
  virtual T* new_bus() {
    if constexpr (std::is_default_constructible_v<T>)
      return new T;
    else
      return nullptr;
  }

  // Whether `object` is the listed bus: a handle whose removal has been announced is not.
  bool lists(const void* object) {
    lock_guard guard(this);
    return std::any_of(buses_.begin(), buses_.end(),
                       [object](const reference<T>& listed) { return listed.get() == object; });
  }
  // The list, for callers holding the lock.
  const std::deque<reference<T>>& buses() const { return buses_; }

 protected:
  system() = default;

  std::deque<reference<T>> buses_;
};

}  // namespace vesk::kova
