// A kernel event owned by the object that embeds it.
#pragma once

#include "kernel/sync.h"

namespace kit {

class Event {
 public:
  // A notification event stays set until cleared; a synchronization event releases one waiter
  // and clears itself.
  explicit Event(EVENT_TYPE type = NotificationEvent, bool signalled = false);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void clear();
  bool is_set() const;

  // STATUS_SUCCESS once signalled.
  NTSTATUS wait(kern::WaitSite site = {});
  // Relative time-out in 100 ns units: STATUS_SUCCESS, or STATUS_TIMEOUT when it ran out.
  NTSTATUS wait(LONGLONG timeout_100ns, kern::WaitSite site = {});

  PKEVENT get() { return &event_; }

 private:
  KEVENT event_;
};

}  // namespace kit
