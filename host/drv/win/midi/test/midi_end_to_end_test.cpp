// The MIDI driver on the real bus driver's MIDI nodes, on a simulated machine with one Varnisk:
// its ports by name, render bytes reaching the device in order and paced, device bytes reaching
// the capture sink, and an unplug with pins open.
#include "midi_machine_fixture.h"

namespace orvane::midi_test {
namespace {

// Two render and two capture filters are expected. Sorting makes the comparison independent of
// enumeration order.
TEST_F(MidiEndToEnd, EachDevicePortShowsAsAFilterWithItsName) {
  std::vector<std::u16string> render, capture;
  for (const ks::PortFilter& f : ks::PortFilter::find(KSCATEGORY_RENDER))
    render.push_back(interface_name(KSCATEGORY_RENDER, f));
  for (const ks::PortFilter& f : ks::PortFilter::find(KSCATEGORY_CAPTURE))
    capture.push_back(interface_name(KSCATEGORY_CAPTURE, f));
  std::sort(render.begin(), render.end());
  std::sort(capture.begin(), capture.end());
  const std::vector<std::u16string> expected{u"Varnisk Control Port", u"Varnisk MIDI Port"};
  EXPECT_EQ(render, expected);
  EXPECT_EQ(capture, expected);
}

TEST_F(MidiEndToEnd, RenderedMessagesReachTheDeviceInOrderAndPaced) {
  std::optional<ks::PortFilter> out = filter_named(KSCATEGORY_RENDER, u"Varnisk MIDI Port");
  ASSERT_TRUE(out);
  // The filter's own name is its reference string: the second output port of model 2.
  EXPECT_EQ(out->name(), u"D2_OUT2_Orvane");
  NTSTATUS status = STATUS_SUCCESS;
  ks::PortPinPtr pin = out->open_pin(0, &status);
  ASSERT_TRUE(pin) << std::hex << status;
  ASSERT_EQ(pin->set_state(KSSTATE_RUN), STATUS_SUCCESS);

  const std::vector<uint8_t> note_on{0x90, 0x3C, 0x64};
  const std::vector<uint8_t> short_sysex{0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 0xF7};
  // Data bytes are i % 0x80, so they stay below 0x80 (index 129 gives 1). Only the first and last
  // bytes are status bytes.
  std::vector<uint8_t> long_sysex(1100);
  for (size_t i = 0; i < long_sysex.size(); ++i) long_sysex[i] = uint8_t(i % 0x80);
  long_sysex.front() = 0xF0;
  long_sysex.back() = 0xF7;
  ASSERT_EQ(pin->write(note_on), STATUS_SUCCESS);
  ASSERT_EQ(pin->write(short_sysex), STATUS_SUCCESS);
  ASSERT_EQ(pin->write(long_sysex), STATUS_SUCCESS);
  // Gives the paced sender time to drain all 1113 bytes.
  machine.run_for(1500ms);

  std::vector<uint8_t> expected = note_on;
  expected.insert(expected.end(), short_sysex.begin(), short_sysex.end());
  expected.insert(expected.end(), long_sysex.begin(), long_sysex.end());
  const sim::KovaIsoch& isoch = machine.device(0).isoch();
  // All three messages arrive concatenated and in order on the device's port 1, the "MIDI Port".
  // Port 0, the control port, gets nothing, with no pace or slot errors.
  EXPECT_EQ(isoch.received_midi(0, 1), expected);
  EXPECT_TRUE(isoch.received_midi(0, 0).empty());
  EXPECT_EQ(isoch.receive_counters(0).midi_pace_errors, 0u);
  EXPECT_EQ(isoch.receive_counters(0).midi_slot_errors, 0u);
  EXPECT_EQ(pin->outstanding(), 0);
}

TEST_F(MidiEndToEnd, DeviceBytesReachTheCaptureSinkInSmallTimedEvents) {
  std::optional<ks::PortFilter> in = filter_named(KSCATEGORY_CAPTURE, u"Varnisk MIDI Port");
  ASSERT_TRUE(in);
  // Pin 1 is the capture filter's streaming pin, while render tests open pin 0.
  ks::PortPinPtr pin = in->open_pin(1, nullptr);
  ASSERT_TRUE(pin);
  ASSERT_EQ(pin->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  const std::vector<uint8_t> sent{0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00, 0xF0, 1, 2, 3, 0xF7};
  const REFERENCE_TIME before = REFERENCE_TIME(KeQueryInterruptTime());
  machine.device(0).isoch().send_midi(0, 1, sent);
  machine.run_for(200ms);
  std::vector<uint8_t> got;
  // REFERENCE_TIME is in 100 ns units, so 10,000 allows the first event to be stamped up to 1 ms
  // before the send.
  REFERENCE_TIME last = before - 10'000;  // the bus driver's predicted time may lead a little
  for (const ks::CapturedEvent& e : pin->captured()) {
    // Each event carries at most 4 bytes, and the event times never go backwards.
    EXPECT_LE(e.bytes.size(), 4u);
    EXPECT_GE(e.time, last);
    last = e.time;
    got.insert(got.end(), e.bytes.begin(), e.bytes.end());
  }
  EXPECT_EQ(got, sent);
  // The last event may not be stamped more than 1 ms after the current interrupt time.
  EXPECT_LT(last, REFERENCE_TIME(KeQueryInterruptTime()) + 10'000);
  EXPECT_EQ(pin->outstanding(), 0);
}

TEST_F(MidiEndToEnd, UnpluggingWithPinsOpenFailsTheirRequestsCleanly) {
  std::optional<ks::PortFilter> out = filter_named(KSCATEGORY_RENDER, u"Varnisk MIDI Port");
  std::optional<ks::PortFilter> in = filter_named(KSCATEGORY_CAPTURE, u"Varnisk MIDI Port");
  ASSERT_TRUE(out && in);
  ks::PortPinPtr render = out->open_pin(0, nullptr);
  ks::PortPinPtr capture = in->open_pin(1, nullptr);
  ASSERT_TRUE(render && capture);
  ASSERT_EQ(render->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(capture->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(render->write(std::vector<uint8_t>(600, 0x11)), STATUS_SUCCESS);
  // Traffic is in flight both ways when the device is unplugged.
  machine.device(0).isoch().send_midi(0, 1, std::vector<uint8_t>(50, 0x22));
  machine.run_for(20ms);

  machine.unplug(0);
  // settle(false) is used because an unplugged device will not take the host's packets.
  settle(false);
  EXPECT_EQ(render->write({0x90, 1, 2}), STATUS_DEVICE_REMOVED);
  EXPECT_EQ(capture->set_state(KSSTATE_STOP), STATUS_DEVICE_REMOVED);
  // The removed filter has lost its descriptor.
  EXPECT_EQ(out->descriptor(), nullptr);
  // Pins are released before their filters, and the 100 ms run lets deferred teardown finish
  // before TearDown checks for leaks.
  render.reset();
  capture.reset();
  out.reset();
  in.reset();
  machine.run_for(100ms);
}

TEST_F(MidiTwoDevices, TheOtherDevicesPortsKeepWorkingWhenOneIsDroppedWithPinsOpen) {
  std::optional<ks::PortFilter> varnisk = filter_named(KSCATEGORY_RENDER, u"Varnisk MIDI Port");
  ASSERT_TRUE(varnisk);
  ks::PortPinPtr dropped = varnisk->open_pin(0, nullptr);
  ASSERT_TRUE(dropped);
  ASSERT_EQ(dropped->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(dropped->write({0x90, 1, 2}), STATUS_SUCCESS);
  machine.run_for(20ms);

  machine.unplug(0);
  settle(false);
  EXPECT_EQ(dropped->write({0x80, 1, 0}), STATUS_DEVICE_REMOVED);
  dropped.reset();
  varnisk.reset();

  // The second device's render filter carries the generic name "Orvane Firewire MIDI".
  std::optional<ks::PortFilter> tamberlo =
      filter_named(KSCATEGORY_RENDER, u"Orvane Firewire MIDI");
  ASSERT_TRUE(tamberlo);
  ks::PortPinPtr pin = tamberlo->open_pin(0, nullptr);
  ASSERT_TRUE(pin);
  ASSERT_EQ(pin->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  // The remaining device's streams may have been rebuilt: send once they carry packets again.
  sim::KovaIsoch& isoch = machine.device(1).isoch();
  // Waits up to 120 rounds of 100 ms (12 s) for a round in which more than 100 packets arrive.
  for (int i = 0; i < 120; ++i) {
    const uint64_t before = isoch.receive_counters(0).packets;
    machine.run_for(100ms);
    if (isoch.receive_counters(0).packets > before + 100) break;
  }
  const std::vector<uint8_t> note{0x90, 0x40, 0x7F};
  ASSERT_EQ(pin->write(note), STATUS_SUCCESS);
  machine.run_for(200ms);
  // A single-port device sends on its port 0.
  EXPECT_EQ(isoch.received_midi(0, 0), note);
  EXPECT_EQ(isoch.receive_counters(0).midi_pace_errors, 0u);
}

}  // namespace
}  // namespace orvane::midi_test
