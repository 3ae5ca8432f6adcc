// The MIDI driver on the fake child (see test_support/fake_bus_fixture.h), the filters reached
// through the port class's kernel client, helpers for streams made directly through the miniport.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_child.h"
#include "kernel/emu/Registry.h"
#include "ks/emu/PortFilter.h"
#include "midi/OrvaneFirewireMidi.h"
#include "test_support/fake_bus_fixture.h"

namespace orvane::midi_test {

// Keeps ASCII as it is and turns every other character into '?'. Its output is used only for trace
// labels, such as "D2_OUT1_Orvane".
inline std::string narrow(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? char(c) : '?');
  return out;
}

// Base fixture: the MIDI driver on the fake bus, with one scripted FakeChild that the tests
// rescript between plugs.
class MidiDriverTest : public orvane::testing::FakeBusTest {
 protected:
  explicit MidiDriverTest(kern::KernelOptions options = {})
      : FakeBusTest(options, "FakeMidiBus") {}

  // The child must be handed to the fake bus before the drivers are installed. Both the MIDI-out
  // and MIDI-in IDs are listed, so either kind of node loads the driver.
  void install() {
    fake_child_use(&child);
    install_drivers("OrvaneFirewireMidi", midi::OrvaneFirewireMidiDriverEntry,
                    {u"OrvaneFirewire\\MidiOut", u"OrvaneFirewire\\MidiIn"});
  }
  void start() {
    install();
    plug();
  }

  // False also when the PDO has no PnP node, as after an unplug.
  bool started() {
    const auto node = kernel.pnp().node(child.pdo);
    return node && node->state == kern::PnpState::Started;
  }
  std::vector<ks::PortFilter> filters() { return ks::PortFilter::of_device(child.pdo); }
  // When the index is out of range, EXPECT_GT records the failure and at() then throws.
  ks::PortFilter filter(size_t index = 0) {
    std::vector<ks::PortFilter> all = filters();
    EXPECT_GT(all.size(), index);
    return std::move(all.at(index));
  }
  // The requests of the given code, in order.
  std::vector<ChildRequest> requests_of(ULONG code) {
    std::vector<ChildRequest> out;
    for (ChildRequest& r : child.take())
      if (r.code == code) out.push_back(std::move(r));
    return out;
  }
  // Reads a named value from the device-interface key of the first interface in `category` with
  // this reference string. A missing key or value gives nullopt.
  std::optional<std::u16string> interface_value(const GUID& category, std::u16string_view reference,
                                                const char16_t* name) {
    for (const auto& info : kernel.pnp().interfaces(&category, true)) {
      if (info.reference != reference) continue;
      // UNICODE_STRING lengths are in bytes, so a link of 40 characters gives 80.
      UNICODE_STRING link{USHORT(info.link.size() * 2), USHORT(info.link.size() * 2),
                          const_cast<char16_t*>(info.link.data())};
      HANDLE key = nullptr;
      if (!NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(&link, KEY_READ, &key))) return {};
      // Values longer than this 512-byte buffer fail the query and give nullopt.
      std::vector<uint8_t> buffer(512);
      UNICODE_STRING value_name;
      RtlInitUnicodeString(&value_name, name);
      ULONG length = 0;
      const NTSTATUS status =
          ZwQueryValueKey(key, &value_name, KeyValuePartialInformation, buffer.data(),
                          ULONG(buffer.size()), &length);
      ZwClose(key);
      if (!NT_SUCCESS(status)) return {};
      auto* info_value = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
      std::u16string text(reinterpret_cast<const char16_t*>(info_value->Data),
                          info_value->DataLength / 2);
      while (!text.empty() && text.back() == 0) text.pop_back();
      return text;
    }
    return {};
  }
  std::optional<std::u16string> device_friendly_name() {
    const auto node = kernel.pnp().node(child.pdo);
    if (!node) return {};
    // The friendly name is read from the node's Enum key. It is nullopt when the driver wrote
    // none.
    return kernel.registry().string(
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + node->instance_path,
        u"FriendlyName");
  }
  void run_ms(int64_t ms) {
    LARGE_INTEGER delay;
    // A negative delay is relative and counted in 100 ns units, so 5 ms becomes -50,000.
    delay.QuadPart = -ms * 10'000;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
  }

  FakeChild child;
};

}  // namespace orvane::midi_test
