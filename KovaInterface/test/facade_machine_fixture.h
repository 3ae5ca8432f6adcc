// The facade over the real bus driver on a simulated machine: the test thread acts for the
// library's process, opens the facade with a recording sink and pumps its window's messages. The
// facade sends the library's trace to the machine's debug output, where the test reads it.
#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kova/control_codes.h"
#include "library_machine_fixture.h"
#include "vesk/kova_interface.h"
#include "win32/emu/Environment.h"
#include "win32/file.h"

class FacadeMachineTest : public LibraryMachineTest {
 protected:
  ~FacadeMachineTest() override { DeleteKovaInterface(facade); }

  // Boots with one "quel" per serial, makes the facade and opens it with the sink.
  void open_with_serials(const std::vector<uint32_t>& serials) {
    boot_with_serials(serials);
    facade = NewKovaInterface();
    facade->open(&*sink);
  }
  // Lets the driver's own work after the open (its clock master's choice) end, and forgets what
  // the sink and the trace received.
  void settle_and_forget() {
    pump_until([] { return false; }, 3000);
    sink->take();
    take_trace();
  }
  vesk::kova::myBus* bus_object() { return static_cast<vesk::kova::myBus*>(facade->get_bus()); }

  // The library's trace lines since the last call.
  std::vector<std::string> take_trace() {
    std::istringstream text(win32::Environment::of(machine->kernel()).take_debug_output());
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }
  // The control codes the library's process has sent so far.
  std::vector<DWORD> codes_sent() {
    return win32::Environment::of(machine->kernel()).device_control_codes(process->id());
  }
  // Runs `call` and gives the control codes it sent.
  template <class Call>
  std::vector<DWORD> codes_sent_by(Call&& call) {
    const size_t before = codes_sent().size();
    call();
    const auto after = codes_sent();
    return std::vector<DWORD>(after.begin() + std::ptrdiff_t(before), after.end());
  }

  // The driver's bus state as a handle of the test's own reads it.
  BUS_STATE driver_state() {
    BUS_STATE state{};
    HANDLE handle = CreateFileA("\\\\.\\OrvaneFirewire", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    DWORD bytes = 0;
    EXPECT_TRUE(DeviceIoControl(handle, kova::kIoctlBusStateGet, nullptr, 0, &state, sizeof state,
                                &bytes, nullptr));
    CloseHandle(handle);
    return state;
  }

  // Every setter the driver refuses while the bus parameters are locked (an ASIO client or an
  // application's stream): the trace line of its refusal, the code it sends, the call (asking for
  // a change) and its getter.
  struct LockedSetter {
    const char* line;
    DWORD code;
    std::function<void()> set;
    std::function<uint64_t()> get;
  };
  std::vector<LockedSetter> locked_setters(void* bus) {
    // Captured by value: the calls outlive this function.
    const uint64_t master = facade->get_master(bus);
    return {
        {"master() exception", kova::kIoctlBusMasterSet,
         [this, bus, master] { facade->set_master(uint32_t(master) ^ 1, uint32_t(master >> 32)); },
         [this, bus, master] { return facade->get_master(bus); }},
        {"clock() exception", kova::kIoctlBusSampleRateSet,
         [this, bus, master] { facade->set_clock(facade->get_clock(bus) == 1 ? 2 : 1); },
         [this, bus, master] { return uint64_t(facade->get_clock(bus)); }},
        {"speaker() exception", kova::kIoctlBusSpeakerConfigSet,
         [this, bus, master] { facade->set_speaker(true, facade->get_speaker(bus, true) ^ 0x30); },
         [this, bus, master] { return uint64_t(facade->get_speaker(bus, true)); }},
        {"(set)_speaker_map exception", kova::kIoctlBusSpeakerMapSet,
         [this, bus, master] { facade->set_speaker_map(true, 0, facade->get_speaker_map(true, 0) + 1); },
         [this, bus, master] { return uint64_t(facade->get_speaker_map(true, 0)); }},
        {"(set)_wdm exception", kova::kIoctlBusWdmEnableSet,
         [this, bus, master] { facade->set_wdm(!facade->get_wdm(bus)); },
         [this, bus, master] { return uint64_t(facade->get_wdm(bus)); }},
        {"(set)_op_mode exception", kova::kIoctlBusOperationModeSet,
         [this, bus, master] { facade->set_op_mode(facade->get_op_mode(bus) == 1 ? 2 : 1); },
         [this, bus, master] { return uint64_t(facade->get_op_mode(bus)); }},
    };
  }

  KovaInterface* facade = nullptr;
};
