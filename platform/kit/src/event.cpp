// Events and delays on the machine clock.
#include "kit/Event.h"
#include "kit/Delay.h"
#include "kit_private.h"

namespace kit {

// relative_time negates the interval, which the kernel reads as relative to now: 10,000,000
// becomes -10,000,000, one second from now.
NTSTATUS delay(LONGLONG interval_100ns, kern::WaitSite site) {
  LARGE_INTEGER interval = relative_time(interval_100ns);
  return KeDelayExecutionThread(KernelMode, FALSE, &interval, site);
}

Event::Event(EVENT_TYPE type, bool signalled) {
  KeInitializeEvent(&event_, type, signalled ? TRUE : FALSE);
}

void Event::set() {
  KeSetEvent(&event_, IO_NO_INCREMENT, FALSE);
}
void Event::clear() {
  KeClearEvent(&event_);
}
bool Event::is_set() const {
  return KeReadStateEvent(const_cast<PKEVENT>(&event_)) != 0;
}

// Waits without a time-out and without being alertable.
NTSTATUS Event::wait(kern::WaitSite site) {
  return KeWaitForSingleObject(&event_, Executive, KernelMode, FALSE, nullptr, site);
}

// Returns STATUS_TIMEOUT when the interval passes before the event is set.
NTSTATUS Event::wait(LONGLONG timeout_100ns, kern::WaitSite site) {
  LARGE_INTEGER timeout = relative_time(timeout_100ns);
  return KeWaitForSingleObject(&event_, Executive, KernelMode, FALSE, &timeout, site);
}

}  // namespace kit
