// A virtual-time machine running the real bus driver, with one user process whose main thread is
// the test's thread: the thread that creates a system and pumps its window's messages.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kernel/emu/Pnp.h"
#include "kova/interface.h"
#include "orvane/OrvaneFirewire.h"
#include "sim/Machine.h"
#include "win32/window.h"
#include "win32/windows.h"

class SystemMachineTest : public ::testing::Test {
 protected:
  ~SystemMachineTest() override {
    if (!machine) return;
    acting.reset();
    machine->kernel().destroy_process(*process);
    EXPECT_TRUE(machine->shutdown().empty());
  }

  // Boots with `models` plugged in and the bus driver installed; the test thread then acts for
  // the process "library".
  void boot(std::vector<std::string> models) {
    sim::MachineOptions options;
    options.devices = std::move(models);
    options.device_options.clock_accept_delay_100ns = sim::kTypicalClockAcceptDelay100ns;
    machine.emplace(std::move(options));
    const std::u16string hardware_id(orvane::kHardwareId,
                                     orvane::kHardwareId + sizeof(orvane::kHardwareId) - 1);
    ASSERT_TRUE(NT_SUCCESS(machine->kernel().pnp().install_driver(
        kova::kServiceName, OrvaneFirewireDriverEntry, {hardware_id})));
    machine->settle();
    process = &machine->create_process("library");
    acting.emplace(*process);
    handles_at_start = process->handle_count();
  }

  // Dispatches what the test thread's queue holds now; the number of messages.
  static int pump() {
    int count = 0;
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
      ++count;
    }
    return count;
  }
  void run_ms(int ms) { machine->run_for(std::chrono::milliseconds(ms)); }
  void plug(const std::string& model) {
    ASSERT_NE(machine->add_device(model), nullptr);
    machine->settle();
  }
  void unplug(sim::KovaDevice& device) {
    machine->unplug(device);
    machine->settle();
  }

  std::optional<sim::Machine> machine;
  kern::Process* process = nullptr;
  std::optional<kern::ProcessScope> acting;
  size_t handles_at_start = 0;
};
