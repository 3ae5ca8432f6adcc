// The test stack's shared log.
#include <cstdio>

#include "test_stack.h"

namespace kit_test {

// Every member takes lock_, so the drivers' threads and the test can log and read at the same
// time.
void EventLog::add(std::string entry) {
  std::lock_guard guard(lock_);
  entries_.push_back(std::move(entry));
}

std::vector<std::string> EventLog::entries() const {
  std::lock_guard guard(lock_);
  // A copy is returned, so the caller can look at it without holding the lock.
  return entries_;
}

bool EventLog::contains(const std::string& entry) const {
  std::lock_guard guard(lock_);
  // Only a whole entry equal to `entry` counts; a substring does not match.
  for (const std::string& e : entries_)
    if (e == entry) return true;
  return false;
}

void EventLog::clear() {
  std::lock_guard guard(lock_);
  entries_.clear();
}

std::string pnp_name(UCHAR minor) {
  switch (minor) {
    case IRP_MN_START_DEVICE:
      return "start";
    case IRP_MN_QUERY_REMOVE_DEVICE:
      return "query-remove";
    case IRP_MN_REMOVE_DEVICE:
      return "remove";
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      return "cancel-remove";
    case IRP_MN_STOP_DEVICE:
      return "stop";
    case IRP_MN_QUERY_STOP_DEVICE:
      return "query-stop";
    case IRP_MN_CANCEL_STOP_DEVICE:
      return "cancel-stop";
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      return "relations";
    case IRP_MN_SURPRISE_REMOVAL:
      return "surprise-removal";
    // Unnamed minors are printed as "0x" plus two hex digits, so a minor of 0x1a gives "0x1a". The
    // text fits in eight bytes with its terminator.
    default: {
      char text[8];
      std::snprintf(text, sizeof text, "0x%02x", unsigned(minor));
      return text;
    }
  }
}

}  // namespace kit_test
