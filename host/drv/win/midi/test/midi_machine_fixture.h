// A simulated machine with the bus driver and the MIDI driver installed and settled, for the
// tests that run the MIDI driver on the real bus driver's MIDI nodes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "kernel/emu/Io.h"
#include "kernel/emu/Kernel.h"
#include "kernel/emu/Pnp.h"
#include "kernel/registry.h"
#include "kova/interface.h"
#include "ks/emu/PortFilter.h"
#include "midi/OrvaneFirewireMidi.h"
#include "orvane/Inspect.h"
#include "orvane/OrvaneFirewire.h"
#include "sim/Machine.h"

namespace orvane::midi_test {

using namespace std::chrono_literals;

inline sim::MachineOptions one_varnisk() {
  sim::MachineOptions options;
  options.devices = {"varnisk"};
  return options;
}

class MidiEndToEnd : public ::testing::Test {
 protected:
  explicit MidiEndToEnd(sim::MachineOptions options = one_varnisk()) : machine(options) {}

  void SetUp() override {
    const std::u16string hardware_id(kHardwareId, kHardwareId + sizeof(kHardwareId) - 1);
    ASSERT_EQ(pnp().install_driver(kova::kServiceName, OrvaneFirewireDriverEntry, {hardware_id}),
              STATUS_SUCCESS);
    ASSERT_EQ(pnp().install_driver("OrvaneFirewireMidi", midi::OrvaneFirewireMidiDriverEntry,
                                   {u"OrvaneFirewire\\MidiIn", u"OrvaneFirewire\\MidiOut"}),
              STATUS_SUCCESS);
    settle();
  }
  // Until the bus driver is idle with its streams running and, when `talking`, the device takes
  // the host's packets (the first start fills the history first, about 4.3 s).
  void settle(bool talking = true) {
    PDRIVER_OBJECT driver = machine.kernel().io().find_driver(kova::kServiceName);
    for (int step = 0; step < 100; ++step) {
      machine.settle();
      const BusSnapshot bus = snapshot_bus(driver);
      if (!bus.busy && std::all_of(bus.streams.begin(), bus.streams.end(),
                                   [](const auto& stream) { return stream.started; }) &&
          (!talking || machine.device(0).isoch().receive_counters(0).packets != 0))
        return;
      machine.run_for(100ms);
    }
    ADD_FAILURE() << "the bus driver did not settle";
  }
  void TearDown() override {
    for (const kern::PoolLeak& leak : machine.shutdown())
      ADD_FAILURE() << "pool leak: tag '" << leak.tag << "', " << leak.bytes << " bytes";
  }
  kern::PnpManager& pnp() { return machine.kernel().pnp(); }

  std::u16string interface_name(const GUID& category, const ks::PortFilter& filter) {
    return filter.friendly_name(category);
  }
  // The filter of `category` whose interface carries `name`.
  std::optional<ks::PortFilter> filter_named(const GUID& category, std::u16string_view name) {
    for (ks::PortFilter& f : ks::PortFilter::find(category))
      if (interface_name(category, f) == name) return std::move(f);
    return std::nullopt;
  }

  sim::Machine machine;
};

inline sim::MachineOptions varnisk_and_tamberlo() {
  sim::MachineOptions options;
  options.devices = {"varnisk", "tamberlo"};
  return options;
}

class MidiTwoDevices : public MidiEndToEnd {
 protected:
  MidiTwoDevices() : MidiEndToEnd(varnisk_and_tamberlo()) {}
};

}  // namespace orvane::midi_test
