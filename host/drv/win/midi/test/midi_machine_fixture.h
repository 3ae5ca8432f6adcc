// A simulated machine with the bus driver and the MIDI driver installed and settled, for the
// tests that run the MIDI driver on the real bus driver's MIDI nodes.
#pragma once

#include <gtest/gtest.h>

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
#include "test_support/bus_machine.h"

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
    ASSERT_NO_FATAL_FAILURE(testing::install_bus_and_class(
        machine, "OrvaneFirewireMidi", midi::OrvaneFirewireMidiDriverEntry,
        {u"OrvaneFirewire\\MidiIn", u"OrvaneFirewire\\MidiOut"}));
    settle();
  }
  // Until the bus driver is idle with its streams running and, when `talking`, the device takes
  // the host's packets.
  void settle(bool talking = true) { testing::settle_bus(machine, talking); }
  void TearDown() override { testing::shut_down_without_leaks(machine); }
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
