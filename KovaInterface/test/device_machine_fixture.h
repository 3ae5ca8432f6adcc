// The library's bus and device objects in a user process of a virtual-time machine running the
// real bus driver: the test thread acts for the process, and machine time moves while it waits.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kernel/emu/Pnp.h"
#include "kova/control_codes.h"
#include "kova/interface.h"
#include "lock.h"
#include "orvane/OrvaneFirewire.h"
#include "recording_bus.h"
#include "recording_device.h"
#include "reference.h"
#include "sim/Machine.h"

class DeviceMachineTest : public ::testing::Test {
 protected:
  ~DeviceMachineTest() override {
    devices.clear();
    bus_root.release();
    if (!machine) return;
    acting.reset();
    machine->kernel().destroy_process(*process);
    EXPECT_TRUE(machine->shutdown().empty());
  }

  static sim::MachineOptions options_with(std::vector<std::string> models) {
    sim::MachineOptions options;
    options.devices = std::move(models);
    options.device_options.clock_accept_delay_100ns = sim::kTypicalClockAcceptDelay100ns;
    return options;
  }

  // Boots the machine, plugs in `extra` devices (each after `prepare` saw it), installs the bus
  // driver and makes the bus object as the library's system does at bus arrival.
  // With `whole_state` false only the driver's bus state is read: a device the driver failed
  // leaves its channel lists busy for good.
  void boot(sim::MachineOptions options, std::vector<sim::KovaModel> extra = {},
            const std::function<void(sim::KovaDevice&)>& prepare = {}, bool whole_state = true) {
    machine.emplace(std::move(options));
    for (sim::KovaModel& model : extra) {
      sim::KovaDevice* added = machine->add_device(std::move(model));
      ASSERT_NE(added, nullptr);
      if (prepare) prepare(*added);
    }
    const std::u16string hardware_id(orvane::kHardwareId,
                                     orvane::kHardwareId + sizeof(orvane::kHardwareId) - 1);
    ASSERT_TRUE(NT_SUCCESS(machine->kernel().pnp().install_driver(
        kova::kServiceName, OrvaneFirewireDriverEntry, {hardware_id})));
    machine->settle();
    process = &machine->create_process("library");
    acting.emplace(*process);
    bus = new RecordingBus;
    bus_root = bus;
    bus->create(nullptr, "OrvaneFirewire");
    bus->open();
    vesk::kova::lock_guard guard(bus);
    if (!whole_state) {
      bus->ioctl(kova::kIoctlBusStateGet, nullptr, 0, &bus->state_[0].state, sizeof(BUS_STATE));
      return;
    }
    bus->refresh();
    bus->devices_scan();
    bus->ready_set();
    bus->state_diff();
  }
  void boot_two() { boot(options_with({"tamberlo", "quel"})); }

  // The driver's record of the device in `slot`, as the bus holds it now.
  std::optional<DEVICE_INFO> listed(uint32_t slot) {
    const BUS_STATE& state = bus->state_[0].state;
    for (uint32_t i = 0; i < std::min<uint32_t>(state.device_count, 5); ++i)
      if (state.devices[i].idx == slot) return state.devices[i];
    return std::nullopt;
  }
  // The slot the driver lists the device with `guid` in.
  std::optional<uint32_t> slot_of(uint64_t guid) {
    const BUS_STATE& state = bus->state_[0].state;
    for (uint32_t i = 0; i < std::min<uint32_t>(state.device_count, 5); ++i)
      if (state.devices[i].guid64 == guid) return state.devices[i].idx;
    return std::nullopt;
  }
  // A device object for `slot`, made as the bus makes one: create, then fetch with every bit.
  RecordingDevice* make_device(uint32_t slot) {
    const auto info = listed(slot);
    EXPECT_TRUE(info) << "slot " << slot;
    if (!info) return nullptr;
    auto* made = new RecordingDevice;
    devices.emplace_back(made, nullptr);
    vesk::kova::lock_guard guard(made);
    made->create(bus, *info);
    made->fetch(*info, 0xFFFFFFFF);
    return made;
  }
  // The simulated device the driver lists in `slot`.
  sim::KovaDevice& sim_device(uint32_t slot) {
    const auto info = listed(slot);
    for (const auto& device : machine->devices())
      if (info && device->guid() == info->guid64) return *device;
    ADD_FAILURE() << "nothing listed in slot " << slot;
    return machine->device(slot);
  }
  void run_ms(int ms) { machine->run_for(std::chrono::milliseconds(ms)); }

  std::optional<sim::Machine> machine;
  kern::Process* process = nullptr;
  std::optional<kern::ProcessScope> acting;
  RecordingBus* bus = nullptr;
  vesk::kova::reference<vesk::kova::bus_impl> bus_root;
  std::vector<vesk::kova::reference<RecordingDevice>> devices;
};
