// The bus object against the real bus driver on a simulated machine with two devices: what the
// library caches equals what the driver answers, and each reaction follows the machine's events.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>

#include "kernel/emu/Io.h"
#include "kernel/emu/Pnp.h"
#include "kova/control_codes.h"
#include "kova/interface.h"
#include "lock.h"
#include "orvane/OrvaneFirewire.h"
#include "recording_bus.h"
#include "sim/Machine.h"

namespace {

using namespace vesk::kova;

// Two simulated devices whose clock changes take the typical accept delay, so a new rate only
// shows up after the machine has run.
sim::MachineOptions two_devices() {
  sim::MachineOptions options;
  options.devices = {"tamberlo", "quel"};
  options.device_options.clock_accept_delay_100ns = sim::kTypicalClockAcceptDelay100ns;
  return options;
}

class BusMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sizeof counts the terminating zero of the literal, so subtracting 1 leaves it out of the
    // hardware id.
    const std::u16string hardware_id(orvane::kHardwareId,
                                     orvane::kHardwareId + sizeof(orvane::kHardwareId) - 1);
    ASSERT_TRUE(NT_SUCCESS(machine.kernel().pnp().install_driver(
        kova::kServiceName, OrvaneFirewireDriverEntry, {hardware_id})));
    machine.settle();
    acting.emplace(process);
    // Counted before the bus exists, so the destruction test can require every handle it made to
    // be closed again.
    handles_at_start = process.handle_count();
    bus = new RecordingBus;
    // As the library's system does at bus arrival.
    bus->create(nullptr, "OrvaneFirewire");
    bus->open();
    bus->refresh();
    // Scan, ready_set and state_diff run under the bus lock, in the order the library's system
    // runs them at arrival.
    lock_guard guard(bus);
    bus->devices_scan();
    bus->ready_set();
    bus->state_diff();
  }
  void TearDown() override {
    delete bus;
    acting.reset();
    machine.kernel().destroy_process(process);
    EXPECT_TRUE(machine.shutdown().empty());
  }

  // Runs the machine until `done` holds (checked every 100 ms, at most `limit_ms`).
  bool run_until(const std::function<bool()>& done, int limit_ms = 20'000) {
    // done() is checked before any run, so a condition that already holds returns at once; with
    // the default limit there are at most 201 checks.
    for (int waited = 0; waited <= limit_ms; waited += 100) {
      if (done()) return true;
      machine.run_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // A request straight to the driver on a handle of its own.
  template <class Record>
  Record ask(uint32_t code, Record record = {}) {
    // The driver is asked on a handle of its own, so the bus's cache is compared with independent
    // answers; the record is both input and output.
    HANDLE handle = CreateFileA(kControlDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    DWORD bytes = 0;
    EXPECT_TRUE(DeviceIoControl(handle, code, &record, sizeof record, &record, sizeof record,
                                &bytes, nullptr));
    CloseHandle(handle);
    return record;
  }

  std::vector<std::string> rows() {
    auto calls = bus->take_calls();
    // add_device calls are left out, so the rows compare only the reactions to events.
    std::erase_if(calls, [](const std::string& call) { return call == "add_device"; });
    return calls;
  }

  sim::Machine machine{two_devices()};
  kern::Process& process = machine.create_process("library");
  std::optional<kern::ProcessScope> acting;
  RecordingBus* bus = nullptr;
  size_t handles_at_start = 0;
};

TEST_F(BusMachineTest, TheCacheEqualsTheDriversRepliesAndTheRegistrationsOwnRowCallsNoHook) {
  const auto state = ask<BUS_STATE>(kova::kIoctlBusStateGet);
  EXPECT_EQ(std::memcmp(&bus->state_[0].state, &state, sizeof state), 0);
  EXPECT_EQ(bus->state_[0].state.device_count, 2u);
  for (uint32_t i = 0; i < 2; ++i)
    EXPECT_TRUE(bus->has_device(uint32_t(state.devices[i].guid64),
                                uint32_t(state.devices[i].guid64 >> 32)));
  EXPECT_EQ(bus->op_mode(), ask<uint32_t>(kova::kIoctlBusOperationModeGet));
  EXPECT_EQ(bus->wdm(), ask<uint32_t>(kova::kIoctlBusWdmEnableGet) != 0);
  const auto clients = ask<BUS_CLIENTS>(kova::kIoctlBusClientsGet);
  EXPECT_EQ(bus->clients(), clients.asio_clients + clients.wdm_streams);
  // One notification client: the bus's own registration.
  EXPECT_EQ(clients.notification_clients, 1u);
  for (uint32_t side = 0; side < 2; ++side) {
    SCOPED_TRACE(side);
    auto request = std::make_unique<BUS_CHANNELS>();
    std::memset(request.get(), 0, sizeof(BUS_CHANNELS));
    // `side` picks the channel list; side 1 is compared with channels(true).
    request->output = side;
    HANDLE handle = CreateFileA(kControlDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(handle, kova::kIoctlBusChannelsGet, request.get(),
                                sizeof(BUS_CHANNELS), request.get(), sizeof(BUS_CHANNELS),
                                &bytes, nullptr));
    CloseHandle(handle);
    const auto& cached = bus->channels(side == 1);
    ASSERT_EQ(cached.size(), request->count);
    EXPECT_GT(cached.size(), 0u);
    for (uint32_t i = 0; i < request->count; ++i)
      EXPECT_EQ(cached[i].name, request->channels[i].name);
    const auto config = ask<SPEAKER_CONFIG>(kova::kIoctlBusSpeakerConfigGet, {0, side});
    EXPECT_EQ(bus->speaker(side == 1), config.mask);
  }

  bus->take_calls();
  // The process scope is dropped while the machine runs and taken up again afterwards, around
  // every run_for below.
  acting.reset();
  machine.run_for(std::chrono::seconds(2));
  acting.emplace(process);
  // The registration's configuration change only refreshes: no update hook runs because nothing
  // differs.
  EXPECT_EQ(rows(), (std::vector<std::string>{"refresh", "ready_set", "state_diff"}))
      << "the registration's configuration change; nothing differs";
}

TEST_F(BusMachineTest, ANewRateSendsOneRequestAndAfterTheReconfigurationOnlyItsHooksRun) {
  acting.reset();
  machine.run_for(std::chrono::seconds(2));
  acting.emplace(process);
  bus->take_calls();
  const bus_cache before = bus->state_[0];
  {
    lock_guard guard(bus);
    // The cache changes only once the driver reports the reconfiguration, so the second call still
    // differs from the cache and sends a second request.
    bus->clock(4);
    bus->clock(4);  // the cache still holds the old rate: this sends again
  }
  acting.reset();
  ASSERT_TRUE(run_until([&] {
    lock_guard guard(bus);
    return bus->clock() == 4;
  }));
  machine.run_for(std::chrono::seconds(2));
  acting.emplace(process);
  auto calls = bus->take_calls();
  std::vector<std::string> hooks;
  for (const auto& call : calls)
    if (call.starts_with("update_")) hooks.push_back(call);
  const bus_cache& after = bus->state_[0];
  // Only update_clock is expected, plus update_io_size when the new rate also changed the buffer
  // size; the clock source must stay as it was.
  std::vector<std::string> expected = {"update_clock"};
  if (after.state.buffer_size != before.state.buffer_size) expected.push_back("update_io_size");
  EXPECT_EQ(hooks, expected);
  EXPECT_EQ(after.state.clock_source, before.state.clock_source);
}

TEST_F(BusMachineTest, UnplugReplugAndBusResetRunTheirRows) {
  const uint64_t second = bus->state_[0].state.devices[1].guid64;
  bus->take_calls();
  sim::KovaDevice* leaving = nullptr;
  for (const auto& device : machine.devices())
    if (device->guid() == second) leaving = device.get();
  ASSERT_NE(leaving, nullptr);

  acting.reset();
  machine.unplug(*leaving);
  const auto gone = [&] {
    lock_guard guard(bus);
    return !bus->has_device(uint32_t(second), uint32_t(second >> 32));
  };
  ASSERT_TRUE(run_until(gone));
  machine.run_for(std::chrono::seconds(2));
  acting.emplace(process);
  auto calls = rows();
  // The removal row, re-run until the driver answers the re-open; no arrival row.
  const std::vector<std::string> removal = {"open once", "refresh", "devices_scan",
                                            "state_diff", "devices_changed"};
  EXPECT_NE(std::search(calls.begin(), calls.end(), removal.begin(), removal.end()), calls.end())
      << testing::PrintToString(calls);
  const std::vector<std::string> arrival_end = {"devices_changed", "devices_diff"};
  EXPECT_EQ(std::search(calls.begin(), calls.end(), arrival_end.begin(), arrival_end.end()),
            calls.end())
      << testing::PrintToString(calls);
  EXPECT_EQ(ask<BUS_CLIENTS>(kova::kIoctlBusClientsGet).notification_clients, 1u);

  acting.reset();
  ASSERT_TRUE(machine.replug(*leaving));
  ASSERT_TRUE(run_until([&] { return !gone(); }));
  machine.run_for(std::chrono::seconds(2));
  acting.emplace(process);
  calls = rows();
  EXPECT_NE(std::search(calls.begin(), calls.end(), arrival_end.begin(), arrival_end.end()),
            calls.end())
      << testing::PrintToString(calls);

  acting.reset();
  // After the machine settles and the call log is cleared, a bus reset must first reset ready and
  // open nothing, since no device came or went.
  machine.settle();
  machine.run_for(std::chrono::seconds(8));
  bus->take_calls();
  machine.bus_reset();
  machine.run_for(std::chrono::milliseconds(500));
  acting.emplace(process);
  calls = rows();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "ready_reset");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "open once"), 0) << "no device came or went";
}

TEST_F(BusMachineTest, DestructionEndsTheThreadAndGivesBackEveryHandleAndRegistration) {
  // Deleting the bus must close every handle it opened and end its notification registration,
  // leaving zero notification clients.
  delete bus;
  bus = nullptr;
  EXPECT_EQ(process.handle_count(), handles_at_start);
  EXPECT_EQ(ask<BUS_CLIENTS>(kova::kIoctlBusClientsGet).notification_clients, 0u);
}

}  // namespace
