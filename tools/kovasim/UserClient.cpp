/*
 * Acts as a user process of the machine that talks to the bus driver through its device.
 * `try_open` is called until it returns true; it opens the device and hands the driver a set of
 * notification events. `send` then turns each option setter into an ioctl, `read_records` captures
 * the bus state and counters, and `close` ends it all. Every failure is appended to `report_` with
 * a key and a name rather than stopping the run. Every Win32 call is made inside a ProcessScope
 * for `process_`.
 */
#include "UserClient.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "kernel/emu/Kernel.h"
#include "kernel/emu/Object.h"
#include "sim/Machine.h"

namespace kovasim {

UserClient::UserClient(sim::Machine& machine)
    : process_(machine.create_process("kovasim")), handle_(INVALID_HANDLE_VALUE) {}

// Ensures the handle and event thread end even when `close` was never called.
UserClient::~UserClient() {
  close();
}

void UserClient::fail(const char* key, const std::string& what, uint32_t error) {
  report_.errors.push_back({key, what, error});
}

// Runs as `process_` so the ioctl goes through that process's handle. `error` is read from
// GetLastError only on failure and is 0 on success.
UserClient::Reply UserClient::request(uint32_t code, const void* in, uint32_t in_size, void* out,
                                      uint32_t out_size) {
  kern::ProcessScope acting(process_);
  DWORD bytes = 0;
  const bool ok = DeviceIoControl(handle_, code, const_cast<void*>(in), in_size, out, out_size,
                                  &bytes, nullptr) != FALSE;
  return {ok, ok ? 0 : GetLastError()};
}

// False only while the device answers ERROR_BUSY, so the caller retries. True means the attempt is
// settled, opened or failed, and later calls return true at once.
bool UserClient::try_open() {
  if (open_finished_) return true;
  {
    kern::ProcessScope acting(process_);
    handle_ = CreateFileA("\\\\.\\OrvaneFirewire", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                          OPEN_EXISTING, 0, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error == ERROR_BUSY) {
        busy_error_ = error;
        return false;
      }
      open_finished_ = true;
      fail("request", "open", error);
      return true;
    }
    open_finished_ = true;
    busy_error_ = 0;
    // If the events cannot be made, the handle stays open for requests, but no notifications are
    // registered.
    if (!events_.create()) {
      fail("request", "CreateEvent", GetLastError());
      events_.stop();
      return true;
    }
  }
  BUS_NOTIFICATIONS notifications{};
  const auto values = events_.handle_values();
  std::copy(values.begin(), values.end(), notifications.events);
  const Reply registered =
      request(kova::kIoctlBusNotificationsSet, &notifications, sizeof(notifications), nullptr, 0);
  // The earlier scope ended before `request`, which takes its own; this one covers starting or
  // stopping the event thread.
  kern::ProcessScope acting(process_);
  if (!registered.ok) {
    fail("request", "bus_notifications_set", registered.error);
    events_.stop();
  } else if (!events_.start()) {
    fail("request", "CreateThread", GetLastError());
    events_.stop();
  }
  return true;
}

UserClient::Reply UserClient::guid_of_slot(uint32_t slot, uint64_t* guid) {
  auto state = std::make_unique<BUS_STATE>();
  const Reply read = request(kova::kIoctlBusStateGet, nullptr, 0, state.get(), sizeof(BUS_STATE));
  if (!read.ok) return read;
  // Capped so a `device_count` larger than the array never reads past `devices`.
  const uint32_t count = std::min(state->device_count, kVESK_KOVA_DEVICES);
  for (uint32_t i = 0; i < count; ++i) {
    if (state->devices[i].idx != slot) continue;
    *guid = state->devices[i].guid64;
    return {true, 0};
  }
  // No device in that slot to choose: refused as the driver refuses a slot it does not hold.
  return {false, ERROR_INVALID_PARAMETER};
}

void UserClient::send(const Options::Setter& setter) {
  using Kind = Options::Setter::Kind;
  Reply reply{};
  switch (setter.kind) {
    case Kind::kRate:
      reply = request(kova::kIoctlBusSampleRateSet, &setter.value, sizeof(uint32_t), nullptr, 0);
      break;
    case Kind::kClockSource:
      reply = request(kova::kIoctlBusClockSourceSet, &setter.value, sizeof(uint32_t), nullptr, 0);
      break;
    case Kind::kBufferSize:
      reply = request(kova::kIoctlBusBufferSizeSet, &setter.value, sizeof(uint32_t), nullptr, 0);
      break;
    case Kind::kMaster: {
      uint64_t guid = 0;
      reply = guid_of_slot(setter.value, &guid);
      if (!reply.ok) break;
      // Low half first: a guid of 0x0000000100000002 is sent as {2, 1}.
      const uint32_t halves[2] = {uint32_t(guid), uint32_t(guid >> 32)};  // guid_lo, guid_hi
      reply = request(kova::kIoctlBusMasterSet, halves, sizeof(halves), nullptr, 0);
      break;
    }
    case Kind::kNickname: {
      // `make_unique` value-initializes the record, so bytes after a shorter nickname stay zero,
      // while a longer one is cut to the field's size.
      auto record = std::make_unique<DEVICE_NICKNAME>();
      record->idx = setter.value;
      std::memcpy(record->nickname, setter.nickname.data(),
                  std::min<size_t>(setter.nickname.size(), sizeof(record->nickname)));
      // The record is both input and output buffer for this request.
      reply = request(kova::kIoctlDeviceNicknameSet, record.get(), sizeof(DEVICE_NICKNAME),
                      record.get(), sizeof(DEVICE_NICKNAME));
      break;
    }
  }
  if (!reply.ok) fail("option", setter.given, reply.error);
}

void UserClient::read_records() {
  // `try_open` never got past ERROR_BUSY, so the busy error is reported once here as the open's
  // failure.
  if (!open_finished_ && busy_error_ != 0) {
    fail("request", "open", busy_error_);  // busy for the whole run
    open_finished_ = true;
  }
  if (handle_ == INVALID_HANDLE_VALUE) return;
  auto state = std::make_unique<BUS_STATE>();
  const Reply read = request(kova::kIoctlBusStateGet, nullptr, 0, state.get(), sizeof(BUS_STATE));
  // Each read is recorded or failed on its own; a failed state read does not skip the counters.
  if (read.ok)
    report_.bus_state = *state;
  else
    fail("request", "bus_state_get", read.error);
  BUS_COUNTERS counters{};
  const Reply counted =
      request(kova::kIoctlBusCountersGet, nullptr, 0, &counters, sizeof(counters));
  if (counted.ok)
    report_.counters = counters;
  else
    fail("request", "bus_counters_get", counted.error);
}

void UserClient::close() {
  // Makes repeated calls (explicit, then from the destructor) harmless.
  if (closed_) return;
  closed_ = true;
  kern::ProcessScope acting(process_);
  // The driver lets go of the events when the handle closes; the thread ends after that.
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
  events_.stop();
  // Taken after `stop`, so the counts include everything the event thread saw before it ended.
  report_.events = events_.counts();
}

}  // namespace kovasim
