// A machine whose performance counter runs at 10 MHz (1250 ticks per bus cycle) with one device
// and the kernel MIDI client bound to its MIDI nodes once its talk streams run. The device is a
// Tamberlo (one port each way) or a wider one: two MIDI entries each way, with 2 and 3 ports
// (ports 0-1 on entry 0, ports 2-4 on entry 1), at every rate.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "IsochStreams.h"
#include "class_driver_fixture.h"
#include "midi_kernel_client.h"
#include "sim/KovaModel.h"

namespace orvane::testing {

inline constexpr int64_t kTenMegahertz = 10'000'000;
inline constexpr ULONGLONG kTicksPerCycleAt10MHz = 1250;

// Two MIDI entries each way (2 and 3 ports), with audio so that both get a stream.
inline sim::KovaModel two_midi_entries() {
  sim::KovaModel model = *sim::kova_preset("tamberlo");
  model.identity.model_name = "Wide";
  model.layout.clock_caps = kova::clock_caps(kVESK_KOVA_RATE_CAPS_MASK, 0x1FFF);
  const auto entry = [](uint32_t channels, uint32_t ports) {
    sim::KovaStream s;
    s.audio_channels = channels;
    s.midi_ports = ports;
    for (uint32_t c = 0; c < channels; ++c) s.channel_names.push_back("In " + std::to_string(c));
    return s;
  };
  model.layout.tx = {entry(4, 2), entry(2, 3)};
  model.layout.rx = {entry(4, 2), entry(2, 3)};
  return model;
}

class MidiTest : public ClassDriverTest {
 protected:
  // `others`: presets plugged in besides, none of them a Tamberlo. `frequency`: the performance
  // counter's (0: the machine's default, 3,579,545 Hz).
  explicit MidiTest(bool wide = false, bool concurrent = false,
                    std::vector<std::string> others = {}, int64_t frequency = kTenMegahertz)
      : ClassDriverTest(with_tamberlo(!wide, std::move(others)), kWindowsXp, concurrent,
                        frequency),
        wide_(wide) {}

  void SetUp() override {
    if (wide_) machine.add_device(two_midi_entries());
    ClassDriverTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(talk_running());
    ASSERT_EQ(midi_client.start(midi(slot(), false), midi(slot(), true)), STATUS_SUCCESS);
  }

  // The MIDI device's slot (the wide one is a Tamberlo model too).
  ULONG slot() { return slot_of_model(kModelTamberlo); }
  sim::KovaIsoch& device_isoch() { return device_in(slot()).isoch(); }

  // Runs until the device takes the talk streams' packets (the first start takes about 4.3 s).
  bool talk_running(int64_t limit_ms = 12'000) {
    for (int64_t waited = 0; waited <= limit_ms; waited += 100) {
      settle();
      // Started, the streams send from a cycle up to two seconds ahead.
      const IsochStream* first = talk(0);
      if (shared_load(sys().transmit_started) != 0 && first != nullptr && first->started &&
          device_isoch().receive_counters(0).packets != 0)
        return true;
      run_ms(100);
    }
    return false;
  }
  IsochStream* talk(ULONG entry) {
    IsochStream* s = isoch_stream_at(sys(), isoch_stream_find(sys(), slot(), entry, kStreamTalk),
                                     kStreamTalk);
    return s != nullptr && s->slot == slot() && s->entry == entry ? s : nullptr;
  }
  void run_us(int64_t us) { machine.run_for(std::chrono::microseconds(us)); }

  // What the device took from the host on MIDI-out port `port` of the client's table.
  std::vector<sim::KovaMidiRecord> device_got(ULONG port) {
    const ULONG entry = midi_client.out.ports[port].section_entry;
    return device_isoch().received_midi_records(entry, port - first_port(midi_client.out, entry));
  }
  static std::vector<UCHAR> bytes_of(const std::vector<sim::KovaMidiRecord>& records) {
    std::vector<UCHAR> out;
    for (const auto& r : records) out.push_back(r.byte);
    return out;
  }
  static ULONG first_port(const MIDI_PORTS& ports, ULONG entry) {
    for (ULONG p = 0; p < ports.count; ++p)
      if (ports.ports[p].section_entry == entry) return p;
    return ports.count;
  }
  sim::KovaReceiveCounters device_counters(ULONG entry) {
    return device_isoch().receive_counters(entry);
  }

  KernelMidiClient midi_client;

 private:
  static std::vector<std::string> with_tamberlo(bool tamberlo, std::vector<std::string> others) {
    if (tamberlo) others.insert(others.begin(), "tamberlo");
    return others;
  }
  bool wide_;
};

}  // namespace orvane::testing
