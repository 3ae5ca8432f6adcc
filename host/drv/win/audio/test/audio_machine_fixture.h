// The audio driver on the real bus driver's audio node, on a simulated machine: the drivers
// installed, the bus settled, the audio filter found as an application finds it, speaker sets,
// and a user process for control requests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/OrvaneFirewireAudio.h"
#include "kernel/emu/Io.h"
#include "kernel/emu/Kernel.h"
#include "kernel/emu/Pnp.h"
#include "kernel/emu/Registry.h"
#include "kova/control_codes.h"
#include "kova/interface.h"
#include "kova/records.h"
#include "ks/emu/StreamFilter.h"
#include "orvane/Inspect.h"
#include "orvane/OrvaneFirewire.h"
#include "sim/Machine.h"
#include "test_support/bus_machine.h"
#include "win32/windows.h"

namespace orvane::audio_test {

inline constexpr char16_t kService[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OrvaneFirewire";

inline sim::MachineOptions machine_options(std::vector<std::string> devices,
                                           uint16_t wdm_version) {
  sim::MachineOptions options;
  options.devices = std::move(devices);
  options.wdm_version = wdm_version;
  return options;
}

class AudioEndToEndTest : public ::testing::Test {
 protected:
  explicit AudioEndToEndTest(std::vector<std::string> devices = {"tamberlo"},
                             uint16_t wdm_version = 0x0120)
      : machine(machine_options(std::move(devices), wdm_version)),
        user(machine.create_process("user")) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testing::install_bus_and_class(
        machine, "OrvaneFirewireAudio", audio::OrvaneFirewireAudioDriverEntry,
        {u"OrvaneFirewire\\CompatibleAudio"}));
    settle();
  }
  // Until the bus driver is idle with its streams running (and the children it made started).
  void settle() { testing::settle_bus(machine, false); }
  void TearDown() override { testing::shut_down_without_leaks(machine); }

  kern::PnpManager& pnp() { return machine.kernel().pnp(); }
  // The one audio filter, found as an application finds it.
  std::optional<ks::StreamFilter> audio_filter() {
    std::vector<ks::StreamFilter> found = ks::StreamFilter::find(KSCATEGORY_AUDIO);
    EXPECT_EQ(found.size(), 1u);
    if (found.size() != 1) return std::nullopt;
    return found.front();
  }
  ULONG speaker_mask(ks::StreamFilter& f) {
    KSPROPERTY property{KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, 0};
    ULONG mask = 0xDEAD;
    EXPECT_EQ(f.get_property(&property, sizeof(property), &mask, sizeof(mask)), STATUS_SUCCESS);
    return mask;
  }
  NTSTATUS speaker_set(ks::StreamFilter& f, ULONG mask) {
    KSPROPERTY property{KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, 0};
    return f.set_property(&property, sizeof(property), &mask, sizeof(mask));
  }
  ULONG render_channels(ks::StreamFilter& f) {
    KSDATARANGE_AUDIO range;
    std::memcpy(&range, &f.data_range(0), sizeof(range));
    return range.MaximumChannels;
  }
  std::optional<uint32_t> stored_speakers() {
    return machine.kernel().registry().dword(kService, u"Out Speaker Config");
  }

  // ---- the user process ----
  HANDLE open_control() {
    kern::ProcessScope acting(user);
    return CreateFileA(kova::kUserControlDevice, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                       OPEN_EXISTING, 0, nullptr);
  }
  bool user_request(HANDLE control, DWORD code, void* record, DWORD bytes) {
    kern::ProcessScope acting(user);
    DWORD returned = 0;
    return DeviceIoControl(control, code, record, bytes, record, bytes, &returned, nullptr) !=
           FALSE;
  }
  void close(HANDLE handle) {
    kern::ProcessScope acting(user);
    CloseHandle(handle);
  }

  sim::Machine machine;
  kern::Process& user;
};

}  // namespace orvane::audio_test
