// The bus's notification thread: it waits for the driver's events and runs each one's reaction
// under the process-wide lock, which it polls so that a thread holding the lock can delete the
// bus and wait for this thread to end. A re-open or a refresh that times out is owed and re-run
// about every second: the driver signals only registered clients, and ends a reconfiguration with
// interface ready alone, so waiting for the next event could wait forever.
#include <source_location>

#include "bus_impl.h"
#include "lock.h"
#include "pal.h"

namespace vesk::kova {

namespace {
constexpr const char* kThread = "vesk::kova::bus_impl::static_thread_notification";

using ::kova::kBusNotificationConfigChanged;
using ::kova::kBusNotificationDeviceArrived;
using ::kova::kBusNotificationDeviceChanged;
using ::kova::kBusNotificationDeviceRemoved;
using ::kova::kBusNotificationInterfaceReady;

// Interface ready is left out: it stays set while the driver is ready.
constexpr std::uint32_t kWaitedEvents[] = {
    kBusNotificationDeviceArrived, kBusNotificationDeviceRemoved, ::kova::kBusNotificationBusReset,
    kBusNotificationConfigChanged, kBusNotificationDeviceChanged};
constexpr std::uint32_t kWaited = std::size(kWaitedEvents);

constexpr std::uint32_t bit(std::uint32_t event) {
  return 1u << event;
}

xptn_internal unexpected_failure(std::source_location site = std::source_location::current()) {
  return xptn_internal(site.file_name(), int(site.line()), kThread, xptn_internal::kDescription,
                       xptn_internal::kClassPath);
}

}  // namespace

DWORD WINAPI bus_impl::static_thread_notification(LPVOID parameter) {
  auto* bus = static_cast<bus_impl*>(parameter);
  try {
    if (!bus) raise<xptn_internal>(kThread, "!bus");
    bus->run_notifications();
  } catch (...) {
    if (bus) {
      try {
        bus->on_error(unexpected_failure());
      } catch (...) {
      }
    }
  }
  return 0;
}

bool bus_impl::lock_while_running() {
  do {
    if (!running_.load()) return false;
    pal::sleep(1);
  } while (!try_lock());
  if (running_.load()) return true;
  unlock(this);
  return false;
}

void bus_impl::run_notifications() {
  HANDLE waited[kWaited];
  for (std::uint32_t i = 0; i < kWaited; ++i) waited[i] = events_[kWaitedEvents[i]];
  std::uint32_t owed = 0;  // a bit per event whose reaction failed and is to be run again
  for (;;) {
    const DWORD result =
        WaitForMultipleObjects(kWaited, waited, FALSE, owed ? kOwedRetryMs : INFINITE);
    std::uint32_t rows = 0;
    if (result < WAIT_OBJECT_0 + kWaited) {
      rows = bit(kWaitedEvents[result - WAIT_OBJECT_0]);
    } else if (result == WAIT_TIMEOUT) {
      rows = owed & ~bit(kBusNotificationConfigChanged);
      // A refresh that timed out waits for the driver to be ready again, without the lock.
      if ((owed & bit(kBusNotificationConfigChanged)) &&
          WaitForSingleObject(events_[kBusNotificationInterfaceReady], 0) == WAIT_OBJECT_0)
        rows |= bit(kBusNotificationConfigChanged);
    }
    if (!rows) continue;
    if (!lock_while_running()) return;
    held_lock held(this);
    for (std::uint32_t event : kWaitedEvents) {
      if (!(rows & bit(event))) continue;
      const bool owe_on_failure = event == kBusNotificationDeviceArrived ||
                                  event == kBusNotificationDeviceRemoved;
      try {
        react(event);
        // An arrival or removal reaction reads everything again: what was owed is paid.
        if (owe_on_failure)
          owed &= ~(bit(kBusNotificationDeviceArrived) | bit(kBusNotificationDeviceRemoved) |
                    bit(kBusNotificationConfigChanged));
        owed &= ~bit(event);
      } catch (const xptn_device& failure) {
        if (owe_on_failure || event == kBusNotificationConfigChanged) owed |= bit(event);
        if (event != kBusNotificationDeviceRemoved) on_error(failure);
      } catch (const vesk::exception::base& failure) {
        if (owe_on_failure) owed |= bit(event);
        if (event != kBusNotificationDeviceRemoved) on_error(failure);
      } catch (...) {
        if (owe_on_failure) owed |= bit(event);
        on_error(unexpected_failure());
      }
      // An arrival and a configuration change owed together need one pass: the arrival's.
      if (owe_on_failure && !(owed & bit(event))) rows &= ~bit(kBusNotificationConfigChanged);
    }
  }
}

void bus_impl::react(std::uint32_t event) {
  switch (event) {
    case kBusNotificationDeviceArrived:
      open(open_attempts::once);
      refresh();
      devices_scan();
      state_diff();
      devices_changed();
      devices_diff();
      break;
    case kBusNotificationDeviceRemoved:
      open(open_attempts::once);
      refresh();
      devices_scan();
      state_diff();
      devices_changed();
      break;
    case ::kova::kBusNotificationBusReset:
      ready_reset();
      break;
    case kBusNotificationConfigChanged:
      refresh();
      ready_set();
      state_diff();
      break;
    case kBusNotificationDeviceChanged:
      devices_fetch();
      devices_diff();
      break;
  }
}

}  // namespace vesk::kova
