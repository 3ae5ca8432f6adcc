// The MIDI driver's start on the fake child: who may start it, the subdevices and reference
// strings per port, the interface and device friendly names, and start under allocation
// failures.
#include <algorithm>

#include "ks/emu/WaveFilter.h"
#include "midi_driver_fixture.h"

namespace orvane::midi_test {
namespace {

using Start = MidiDriverTest;

// Collects the filters' names, which are their reference strings.
std::vector<std::u16string> names_of(const std::vector<ks::PortFilter>& filters) {
  std::vector<std::u16string> out;
  for (const ks::PortFilter& f : filters) out.push_back(f.name());
  return out;
}

// Each case starts from the default script, changes one answer, and plugs. A failed start must
// leave its status as the node's problem and register no audio interface.
TEST_F(Start, OnlyACompatibleMidiNodeStartsAndAFailedRequestEndsStartWithItsStatus) {
  install();
  const struct Case {
    const char* what;
    void (*script)(FakeChild&);
    NTSTATUS problem;  // STATUS_SUCCESS: starts
  } cases[] = {
      {"a compatible version", [](FakeChild& c) { c.version = 0x23330D1B; }, STATUS_SUCCESS},
      {"an incompatible version", [](FakeChild& c) { c.version = 0x23400000; },
       STATUS_NO_SUCH_DEVICE},
      {"a failed version request",
       [](FakeChild& c) { c.version_status = STATUS_UNSUCCESSFUL; }, STATUS_NO_SUCH_DEVICE},
      {"an audio node", [](FakeChild& c) { c.kind_override = kVESK_KOVA_NODE_AUDIO; },
       STATUS_NO_SUCH_DEVICE},
      {"a failed kind request",
       [](FakeChild& c) { c.kind_status = STATUS_DEVICE_NOT_READY; },
       STATUS_DEVICE_NOT_READY},
      {"a failed features request",
       [](FakeChild& c) { c.features_status = STATUS_INSUFFICIENT_RESOURCES; },
       STATUS_INSUFFICIENT_RESOURCES},
      {"a failed port-table request",
       [](FakeChild& c) { c.ports_status = STATUS_INVALID_DEVICE_STATE; },
       STATUS_INVALID_DEVICE_STATE},
      {"a port table that claims too many ports", [](FakeChild& c) { c.port_count = 17; },
       STATUS_DEVICE_DATA_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Resets the script and keeps the recorded history.
    child.rescript();
    c.script(child);
    plug();
    const auto node = kernel.pnp().node(child.pdo);
    ASSERT_TRUE(node);
    if (c.problem == STATUS_SUCCESS) {
      EXPECT_TRUE(started());
      EXPECT_EQ(filters().size(), 2u);
    } else {
      EXPECT_FALSE(started());
      EXPECT_EQ(node->problem, c.problem);
      EXPECT_TRUE(kernel.pnp().interfaces(&KSCATEGORY_AUDIO, false).empty());
    }
    unplug();
    // Every unplug must return all pool blocks with these tags, started or not.
    EXPECT_EQ(blocks("Wdm "), 0u);
    EXPECT_EQ(blocks("PcCl"), 0u);
  }
}

// Per case, each port's reference string, and its friendly name and CLSID in both the audio
// category and the direction's category.
TEST_F(Start, EachPortGetsItsSubdeviceReferenceStringAndInterfaceNames) {
  install();
  const struct Case {
    const char* what;
    bool output;
    uint32_t model, instance, ports;
    std::vector<std::u16string> references;
    std::vector<std::u16string> names;
  } cases[] = {
      {"the only Varnisk's three output ports", true, 2, 0, 3,
       {u"D2_OUT1_Orvane", u"D2_OUT2_Orvane", u"D2_OUT3_Orvane"},
       {u"Varnisk Control Port", u"Varnisk MIDI Port", u"Orvane Firewire MIDI"}},
      {"the second Varnisk's ports", true, 2, 1, 2,
       {u"D2_OUT1_Orvane", u"D2_OUT2_Orvane"},
       {u"Varnisk (2) Control Port", u"Varnisk (2) MIDI Port"}},
      {"the second model-0 device's input", false, 0, 1, 1, {u"D0_IN1_Orvane"},
       {u"Orvane Firewire MIDI 2"}},
      {"an unknown model's first device", false, 7, 0, 1, {u"D7_IN1_Orvane"},
       {u"Orvane Firewire MIDI"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    child.rescript();
    child.output = c.output;
    child.model = c.model;
    child.model_instance = c.instance;
    child.port_count = c.ports;
    // The child is handed to the fake bus again before each plug.
    fake_child_use(&child);
    plug();
    ASSERT_TRUE(started());
    EXPECT_EQ(names_of(filters()), c.references);
    const GUID& second = c.output ? KSCATEGORY_RENDER : KSCATEGORY_CAPTURE;
    for (size_t i = 0; i < c.references.size(); ++i) {
      SCOPED_TRACE(narrow(c.references[i]));
      for (const GUID* category : {&KSCATEGORY_AUDIO, &second}) {
        EXPECT_EQ(interface_value(*category, c.references[i], u"FriendlyName"), c.names[i]);
        EXPECT_EQ(interface_value(*category, c.references[i], u"CLSID"),
                  u"{17CCA71B-ECD7-11D0-B908-00A0C9223196}");
      }
    }
    // The device name carries the default script's serial, 1234, and the node's direction.
    EXPECT_EQ(device_friendly_name(),
              c.output ? u"Orvane Firewire MIDI OUT (1234)" : u"Orvane Firewire MIDI IN (1234)");
    unplug();
  }
}

TEST_F(Start, ANodeWithoutPortsStartsEmptyAndOnlyAPortedNodeIsNamed) {
  install();
  // A MIDI-out node whose device has no port there but carries AC-3: nothing MIDI, no name, and
  // the AC-3 subdevice alone.
  child.features = {0, 1};
  // Features {0, 1} start a MIDI-out node that has AC-3 and no MIDI.
  plug();
  EXPECT_TRUE(started());
  EXPECT_TRUE(filters().empty());
  // No port table is even asked for.
  EXPECT_TRUE(requests_of(kova::kIoctlMidiPortsGet).empty());
  EXPECT_EQ(device_friendly_name(), std::nullopt);
  const std::vector<std::string> log = kernel.debug_output();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.find("AC3 subdevice") != std::string::npos;
  }));
  const std::vector<ks::WaveFilter> wave = ks::WaveFilter::of_device(child.pdo);
  ASSERT_EQ(wave.size(), 1u);
  EXPECT_EQ(wave[0].name(), u"OrvaneFirewireAc3");
  unplug();

  // A MIDI-in node without ports: no subdevice, the node's name still written.
  child.rescript();
  child.output = false;
  child.port_count = 0;
  plug();
  EXPECT_TRUE(started());
  EXPECT_TRUE(filters().empty());
  EXPECT_EQ(device_friendly_name(), u"Orvane Firewire MIDI IN (1234)");
}

// A port_count of 17 fails start with STATUS_DEVICE_DATA_ERROR in the first test, while 16 starts
// with one filter per port.
TEST_F(Start, SixteenPortsGiveSixteenSubdevicesAndAddDevicePrintsPointers) {
  install();
  child.port_count = 16;
  plug();
  ASSERT_TRUE(started());
  EXPECT_EQ(filters().size(), 16u);
  const std::vector<std::string> log = kernel.debug_output();
  char expected[64];
  // The log line must match exactly, including the trailing newline.
  std::snprintf(expected, sizeof expected, "AddDevice: PDO = %p\n", static_cast<void*>(child.pdo));
  EXPECT_NE(std::find(log.begin(), log.end(), expected), log.end());
}

// The version request is the hook's trigger, so the fault is armed before the rest of start's
// allocations. Each round makes the nth allocation fail, with n from 1 to 160.
TEST_F(Start, AFailedAllocationAnywhereInStartNeitherCrashesNorLeaks) {
  install();
  child.port_count = 3;
  size_t failed_starts = 0;
  for (uint64_t n = 1; n <= 160; ++n) {
    SCOPED_TRACE(n);
    child.after_request = [this, n](ULONG code, NTSTATUS) {
      if (code == kova::kIoctlVersionGet) kernel.pool().fail_nth_allocation(n);
    };
    plug();
    // Faults are cleared right after the plug, so the unplug and the leak checks run without them.
    kernel.pool().clear_faults();
    if (!started()) ++failed_starts;
    unplug();
    for (const char* tag : {"Wdm ", "kseV", "PcCl", "PcEv"}) EXPECT_EQ(blocks(tag), 0u) << tag;
  }
  // Makes sure that at least some of the injected faults hit start.
  EXPECT_GT(failed_starts, 10u);  // the failures did reach start
  // A later start without faults is whole.
  child.after_request = nullptr;
  plug();
  EXPECT_TRUE(started());
  EXPECT_EQ(filters().size(), 3u);
}

}  // namespace
}  // namespace orvane::midi_test
