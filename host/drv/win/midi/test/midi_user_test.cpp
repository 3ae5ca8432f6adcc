// Applications on the simulated machine send and receive MIDI through ksapp's MidiOut and MidiIn
// on each device's ports, with Win32 calls only, while the devices loop their MIDI back; and
// one device is dropped with its ports open: its requests fail cleanly, and once the application
// has closed them the other device's ports, open all along, carry notes again; nothing leaks.
#include <cstring>

#include "ksapp/midi.h"
#include "midi_machine_fixture.h"
#include "sim/KovaIsoch.h"
#include "win32/sync.h"

namespace orvane::midi_test {
namespace {

using ksapp::MidiIn;
using ksapp::MidiOut;
using ksapp::TimedMidi;

bool midi_range(const KSDATARANGE& range) {
  return range.MajorFormat == KSDATAFORMAT_TYPE_MUSIC &&
         range.SubFormat == KSDATAFORMAT_SUBTYPE_MIDI;
}

// One device MIDI port both ways, as an application holds it.
struct Port {
  std::unique_ptr<ksapp::Filter> out_filter, in_filter;
  std::unique_ptr<MidiOut> out;
  std::unique_ptr<MidiIn> in;
};

class MidiUserTest : public MidiEndToEnd {
 protected:
  MidiUserTest() : MidiEndToEnd(varnisk_and_tamberlo()), user(machine.create_process("user")) {}
  void SetUp() override {
    for (const auto& device : machine.devices()) {
      sim::KovaIsochOptions o = device->isoch().options();
      o.loopback = true;
      device->isoch().set_options(o);
    }
    MidiEndToEnd::SetUp();
    // Every device takes the host's packets: MIDI queued before would keep its delay.
    for (int i = 0; i < 100 && machine.device(1).isoch().receive_counters(0).packets == 0; ++i)
      machine.run_for(100ms);
  }

  // Opens the port named `name` both ways; call in the user process.
  Port open(const std::string& name) {
    Port port;
    port.out_filter = ksapp::Filter::find(KSCATEGORY_RENDER, name);
    port.in_filter = ksapp::Filter::find(KSCATEGORY_CAPTURE, name);
    EXPECT_TRUE(port.out_filter && port.in_filter) << name;
    if (!port.out_filter || !port.in_filter) return port;
    const auto out_pin = port.out_filter->data_pin(KSPIN_DATAFLOW_IN, midi_range);
    const auto in_pin = port.in_filter->data_pin(KSPIN_DATAFLOW_OUT, midi_range);
    EXPECT_TRUE(out_pin && in_pin) << name;
    if (!out_pin || !in_pin) return port;
    DWORD error = 0;
    port.in = MidiIn::open(*port.in_filter, *in_pin, 4, 256, &error);
    EXPECT_NE(port.in, nullptr) << error;
    port.out = MidiOut::open(*port.out_filter, *out_pin, 4, &error);
    EXPECT_NE(port.out, nullptr) << error;
    return port;
  }

  // Sends `count` notes 10 ms apart (each spelling its number from `first`) and reads back what
  // arrives until half a second after the last: the bytes in order.
  std::vector<uint8_t> round_trip(Port& port, uint8_t first, int count, DWORD* send_error,
                                  DWORD* receive_error) {
    std::vector<uint8_t> back;
    *send_error = *receive_error = ERROR_SUCCESS;
    auto collect = [&](DWORD wait_ms) {
      std::vector<TimedMidi> got;
      const DWORD error = port.in->receive(&got, wait_ms);
      if (error != ERROR_SUCCESS && *receive_error == ERROR_SUCCESS) *receive_error = error;
      for (const TimedMidi& t : got) back.insert(back.end(), t.bytes.begin(), t.bytes.end());
      return error == ERROR_SUCCESS;
    };
    for (int i = 0; i < count; ++i) {
      const uint8_t note[] = {0x90, uint8_t(first + i), 0x40};
      const DWORD error = port.out->send(note);
      if (error != ERROR_SUCCESS && *send_error == ERROR_SUCCESS) *send_error = error;
      Sleep(10);
      collect(0);
    }
    const DWORD flushed = port.out->flush();
    if (flushed != ERROR_SUCCESS && *send_error == ERROR_SUCCESS) *send_error = flushed;
    for (int i = 0; i < 50 && back.size() < size_t(3 * count) && collect(10); ++i) {
    }
    return back;
  }

  static std::vector<uint8_t> notes(uint8_t first, int count) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < count; ++i) bytes.insert(bytes.end(), {0x90, uint8_t(first + i), 0x40});
    return bytes;
  }

  kern::Process& user;
};

TEST_F(MidiUserTest, NotesSentOnEachDevicesPortComeBackInOrder) {
  kern::ProcessScope acting(user);
  for (const char* name : {"Varnisk MIDI Port", "Orvane Firewire MIDI"}) {
    SCOPED_TRACE(name);
    Port port = open(name);
    ASSERT_TRUE(port.out && port.in);
    DWORD send_error = 0, receive_error = 0;
    EXPECT_EQ(round_trip(port, 0x10, 30, &send_error, &receive_error), notes(0x10, 30));
    EXPECT_EQ(send_error, DWORD(ERROR_SUCCESS));
    EXPECT_EQ(receive_error, DWORD(ERROR_SUCCESS));
  }
  for (const auto& device : machine.devices()) {
    EXPECT_EQ(device->isoch().receive_counters(0).midi_pace_errors, 0u);
    EXPECT_EQ(device->isoch().receive_counters(0).midi_slot_errors, 0u);
  }
}

TEST_F(MidiUserTest, ADroppedDevicesPortsFailCleanlyWhileTheOtherDevicesOpenPortsKeepWorking) {
  Port dropped, kept;
  {
    kern::ProcessScope acting(user);
    dropped = open("Varnisk MIDI Port");
    kept = open("Orvane Firewire MIDI");
    ASSERT_TRUE(dropped.out && dropped.in && kept.out && kept.in);
    // Both carry notes before the drop; the dropped device's reads stay pending.
    DWORD send_error = 0, receive_error = 0;
    EXPECT_EQ(round_trip(dropped, 0x20, 5, &send_error, &receive_error), notes(0x20, 5));
    EXPECT_EQ(round_trip(kept, 0x30, 5, &send_error, &receive_error), notes(0x30, 5));
  }
  machine.unplug(0);
  settle(false);
  {
    kern::ProcessScope acting(user);
    std::vector<TimedMidi> got;
    EXPECT_EQ(dropped.in->receive(&got, 100), DWORD(ERROR_DEVICE_REMOVED));
    EXPECT_TRUE(got.empty());
    const uint8_t note[] = {0x80, 0x20, 0};
    dropped.out->send(note);
    EXPECT_EQ(dropped.out->flush(), DWORD(ERROR_DEVICE_REMOVED));
    EXPECT_NE(dropped.out->pin().set_state(KSSTATE_STOP), DWORD(ERROR_SUCCESS));
    dropped = Port{};
  }
  // The remaining device's streams may have been rebuilt: go on once they carry packets again.
  sim::KovaIsoch& isoch = machine.device(1).isoch();
  for (int i = 0; i < 120; ++i) {
    const uint64_t before = isoch.receive_counters(0).packets;
    machine.run_for(100ms);
    if (isoch.receive_counters(0).packets > before + 100) break;
  }
  kern::ProcessScope acting(user);
  DWORD send_error = 0, receive_error = 0;
  EXPECT_EQ(round_trip(kept, 0x40, 20, &send_error, &receive_error), notes(0x40, 20));
  EXPECT_EQ(send_error, DWORD(ERROR_SUCCESS));
  EXPECT_EQ(receive_error, DWORD(ERROR_SUCCESS));
  EXPECT_EQ(isoch.receive_counters(0).midi_pace_errors, 0u);
  kept = Port{};
}

}  // namespace
}  // namespace orvane::midi_test
