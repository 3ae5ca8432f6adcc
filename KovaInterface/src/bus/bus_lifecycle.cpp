// The bus object's life: its events and thread, the driver handle, and the small operations on
// them.
#include <algorithm>

#include "bus_impl.h"
#include "lock.h"

namespace vesk::kova {

namespace {
constexpr const char* kBusCreate = "vesk::kova::bus_impl::create";
constexpr const char* kReadyWait = "vesk::kova::bus_impl::ready_wait";
}  // namespace

bus_impl::bus_impl() = default;

void bus_impl::create(system_impl* system, const std::string& id) {
  system_ = system;
  id_ = id;
  // Only interface ready is manual-reset and starts set. The others are auto-reset and start
  // clear, so a waiter wakes once per set.
  for (std::uint32_t event = 0; event < ::kova::kBusNotificationEvents; ++event) {
    const bool ready = event == ::kova::kBusNotificationInterfaceReady;
    events_[event] = CreateEventA(nullptr, ready, ready, nullptr);
    if (!events_[event]) raise<xptn_resource>(kBusCreate, "!m_hEvents[event]");
  }
  // Manual-reset and clear: ready_wait blocks until a configuration-change reaction calls
  // ready_set. Parameter-change codes and bus resets clear it again.
  ready_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!ready_) raise<xptn_resource>(kBusCreate, "!m_hReady");
  // Started only after every event exists, because the thread copies the event handles when its
  // loop begins.
  thread_ = CreateThread(nullptr, 0, &bus_impl::static_thread_notification, this, 0, nullptr);
  if (!thread_) raise<xptn_resource>(kBusCreate, "!m_hThread");
}

// The events are closed only after the notification thread has ended, because that thread waits on
// them.
bus_impl::~bus_impl() {
  {
    lock_guard guard(this);
    close();
    stop_notification_thread();
    for (HANDLE& event : events_) {
      if (event) CloseHandle(event);
      event = nullptr;
    }
    if (ready_) CloseHandle(ready_);
    ready_ = nullptr;
  }
  id_.clear();
  system_.release();
}

void bus_impl::stop_notification_thread() {
  lock_guard guard(this);
  if (!thread_) return;
  // Cleared before the events are set, so the woken thread finds running_ false in
  // lock_while_running and returns instead of reacting.
  running_.store(false);
  for (HANDLE event : events_)
    if (event) SetEvent(event);
  // The thread polls the lock, never blocks on it, so waiting here with the lock held ends.
  WaitForSingleObject(thread_, INFINITE);
  CloseHandle(thread_);
  thread_ = nullptr;
}

// Does nothing when no handle is held, so open and the destructor can both call it.
void bus_impl::close() {
  if (bus_ == INVALID_HANDLE_VALUE) return;
  CloseHandle(bus_);
  bus_ = INVALID_HANDLE_VALUE;
}

bool bus_impl::has_device(std::uint32_t guid_lo, std::uint32_t guid_hi) {
  const BUS_STATE& state = state_[0].state;
  // For example, guid_hi 0x1 and guid_lo 0x2 form 0x0000000100000002.
  const std::uint64_t guid = (std::uint64_t(guid_hi) << 32) | guid_lo;
  // The driver's count is capped at the array size, so a larger count cannot read past devices.
  const std::uint32_t count = std::min(state.device_count, kVESK_KOVA_DEVICES);
  return std::any_of(state.devices, state.devices + count,
                     [guid](const DEVICE_INFO& device) { return device.guid64 == guid; });
}

bool bus_impl::devices_scan() {
  const BUS_STATE& state = state_[0].state;
  const std::uint32_t count = std::min(state.device_count, kVESK_KOVA_DEVICES);
  bool added = false;
  // Uses |= rather than ||, so add_device runs for every listed device even after one returns
  // true.
  for (std::uint32_t i = 0; i < count; ++i) added |= add_device(state.devices[i]);
  return added;
}

void bus_impl::ready_wait() {
  if (WaitForSingleObject(ready_, timeout_) == WAIT_TIMEOUT)
    raise<xptn_device>(kReadyWait, "::WaitForSingleObject(m_hReady, m_timeout)==WAIT_TIMEOUT");
}

void bus_impl::ready_set() {
  SetEvent(ready_);
}

void bus_impl::ready_reset() {
  ResetEvent(ready_);
}

void bus_impl::timeout(std::uint32_t milliseconds) {
  // Turns 0 into 1 so the progress percentages in ioctl never divide by zero.
  timeout_ = std::max<std::uint32_t>(milliseconds, 1);
}

// Fills the caller's record and returns that same pointer. Like other reads, it waits for
// interface ready first.
DEVICE_NOTIFICATIONS* bus_impl::notifications(DEVICE_NOTIFICATIONS* record) {
  ioctl(::kova::kIoctlBusNotificationsGet, nullptr, 0, record, sizeof *record);
  return record;
}

}  // namespace vesk::kova
