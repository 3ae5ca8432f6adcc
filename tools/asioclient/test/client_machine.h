// A machine with two simulated devices and OrvaneFirewire loaded as kovasim loads it, streaming,
// with the devices looping their inputs back; the test client runs in a process of its own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "asioclient/AsioTestClient.h"
#include "asioclient/LoopbackPairs.h"
#include "kernel/emu/Io.h"
#include "kernel/emu/Pnp.h"
#include "kernel/emu/Registry.h"
#include "kova/interface.h"
#include "orvane/Inspect.h"
#include "orvane/OrvaneFirewire.h"
#include "sim/Machine.h"

namespace asioclient {

inline void PrintTo(const Refusal& r, std::ostream* out) {
  *out << r.request << ": ";
  if (r.status)
    *out << "status " << *r.status;
  else
    *out << "error " << r.error;
}

}  // namespace asioclient

namespace asioclient::testing {

inline sim::MachineOptions machine_options() {
  sim::MachineOptions options;
  options.devices = {"tamberlo", "quel"};
  options.device_options.clock_accept_delay_100ns = sim::kTypicalClockAcceptDelay100ns;
  return options;
}

class ClientMachineTest : public ::testing::Test {
 protected:
  // `operation_mode`: stored before the driver loads (unset: the driver's default, 1).
  explicit ClientMachineTest(std::optional<uint32_t> operation_mode = std::nullopt)
      : machine(machine_options()), operation_mode_(operation_mode) {}

  void SetUp() override {
    if (operation_mode_) set_dword(u"Operation Mode", *operation_mode_);
    const std::u16string hardware_id(orvane::kHardwareId,
                                     orvane::kHardwareId + sizeof(orvane::kHardwareId) - 1);
    ASSERT_TRUE(NT_SUCCESS(machine.kernel().pnp().install_driver(
        kova::kServiceName, OrvaneFirewireDriverEntry, {hardware_id})));
    streams_settle();
    loopback(true);
  }
  void TearDown() override { EXPECT_TRUE(machine.shutdown().empty()); }

  PDRIVER_OBJECT driver() { return machine.kernel().io().find_driver(kova::kServiceName); }

  // Until no rebuild is pending and every stream has started (at most 10 s).
  void streams_settle() {
    for (int step = 0; step < 100; ++step) {
      machine.settle();
      const orvane::BusSnapshot bus = orvane::snapshot_bus(driver());
      if (!bus.busy && !bus.streams.empty() &&
          std::all_of(bus.streams.begin(), bus.streams.end(),
                      [](const auto& s) { return s.started; }))
        return;
      machine.run_for(std::chrono::milliseconds(100));
    }
    FAIL() << "the streams did not start";
  }

  void loopback(bool on) {
    for (const auto& device : machine.devices()) {
      sim::KovaIsochOptions o = device->isoch().options();
      o.loopback = on;
      device->isoch().set_options(o);
    }
  }

  ClientOptions client_options(uint32_t frames) {
    ClientOptions options;
    options.buffer_frames = frames;
    options.clock = [this] { return machine.now(); };
    options.loopback_pairs = [this] { return loopback_pairs(driver()); };
    return options;
  }

  // Calls try_start every 100 ms of machine time until it settles (at most 20 s).
  AsioTestClient::Progress start(AsioTestClient& client) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      const AsioTestClient::Progress progress = client.try_start();
      if (progress != AsioTestClient::Progress::kRetry) return progress;
      machine.run_for(std::chrono::milliseconds(100));
    }
    return AsioTestClient::Progress::kRetry;
  }

  void set_dword(const char16_t* name, uint32_t value) {
    machine.kernel().registry().set_dword(
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OrvaneFirewire", name, value);
  }

  sim::Machine machine;
  kern::Process& process = machine.create_process("asio host");

 private:
  std::optional<uint32_t> operation_mode_;
};

// Operation mode 0 lets a host choose any buffer size from 32 frames.
class ModeZeroClientTest : public ClientMachineTest {
 protected:
  ModeZeroClientTest() : ClientMachineTest(0) {}
};

}  // namespace asioclient::testing
