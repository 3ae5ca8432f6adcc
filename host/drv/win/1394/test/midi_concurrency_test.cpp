// Two class-driver threads queue MIDI messages on one port at DISPATCH_LEVEL, on a machine whose
// threads really run at once, while the bus changes band, rebuilds and loses the device and gets
// it back. The streams the calls write into are freed under them unless every stop waits for the
// calls (the sanitizer sees any use after free); each call's message reaches the wire whole; and
// no rebuild ends in a teardown because a call was running.
#include <atomic>

#include "kernel/object.h"
#include "midi_fixture.h"
#include "test_support/system_thread.h"

namespace orvane::testing {
namespace {

// One caller: messages of a status byte and two data bytes from its own half of the data range,
// one call each, 2 ms apart, until told to stop.
class MidiCaller {
 public:
  MidiCaller(const MIDI_PORTS& ports, UCHAR status, UCHAR data_base)
      : ports_(ports), status_(status), data_base_(data_base) {}

  NTSTATUS start() {
    return thread_.start(&body, this);
  }
  void stop() { stop_ = true; }
  bool finished() const { return finished_.load(); }
  void join() { thread_.join(); }
  size_t calls() const { return calls_.load(); }

 private:
  static void body(PVOID context) {
    auto& c = *static_cast<MidiCaller*>(context);
    LARGE_INTEGER pause;
    pause.QuadPart = -20'000;
    for (UCHAR n = 0; !c.stop_.load(); n = (n + 1) & 0x3F) {
      const UCHAR message[] = {c.status_, UCHAR(c.data_base_ + n), UCHAR(c.data_base_ + n)};
      ULONG count = sizeof(message);
      KIRQL old;
      KeRaiseIrql(DISPATCH_LEVEL, &old);
      c.ports_.transmit(c.ports_.bus_context, c.ports_.device_slot,
                        c.ports_.ports[0].section_entry, 0, message, &count, 0, 0);
      KeLowerIrql(old);
      ++c.calls_;
      KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
    c.finished_ = true;
  }

  const MIDI_PORTS ports_;
  const UCHAR status_;
  const UCHAR data_base_;
  SystemThread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::atomic<size_t> calls_{0};
};

constexpr uint8_t kRecordCut = 0xFF;  // between two takes of the device's record

// Callers 0x90 (data below 0x40) and 0x91 (data from 0x40): no data byte follows another
// caller's status byte, and a message carries at most two. The whole messages seen.
size_t whole_messages(const std::vector<uint8_t>& wire) {
  int owner = -1;  // unknown after a cut
  int data = 0;
  size_t whole = 0;
  for (size_t i = 0; i < wire.size(); ++i) {
    const uint8_t b = wire[i];
    if (b & 0x80) {
      owner = b == kRecordCut ? -1 : b == 0x90 ? 0 : 1;
      data = 0;
      continue;
    }
    if (owner < 0) continue;
    EXPECT_EQ(b < 0x40 ? 0 : 1, owner) << "byte " << i;
    EXPECT_LT(data, 2) << "byte " << i;
    if (++data == 2) ++whole;
  }
  return whole;
}

class MidiConcurrencyTest : public MidiTest {
 protected:
  MidiConcurrencyTest() : MidiTest(false, /*concurrent=*/true, {"quel"}) {}

  void streams_back() {
    settle();
    for (uint32_t e = 0; e < 4; ++e) device_isoch().reset_receive(e);
    ASSERT_TRUE(talk_running());
  }
  void take_wire() {
    const auto got = device_isoch().received_midi(0, 0);
    wire.push_back(kRecordCut);
    wire.insert(wire.end(), got.begin(), got.end());
  }

  std::vector<uint8_t> wire;
};

TEST_F(MidiConcurrencyTest, CallsRacingRebuildsAndRemovalsStayWholeAndCauseNoTeardown) {
  midi_client.enable_out(0, true);
  MidiCaller first(midi_client.out, 0x90, 0x00), second(midi_client.out, 0x91, 0x40);
  ASSERT_EQ(first.start(), STATUS_SUCCESS);
  ASSERT_EQ(second.start(), STATUS_SUCCESS);
  run_ms(300);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    services.clear();
    for (uint32_t rate : {kVESK_KOVA_RATE_96K, kVESK_KOVA_RATE_48K, kVESK_KOVA_RATE_44K1,
                          kVESK_KOVA_RATE_48K}) {
      take_wire();
      ASSERT_EQ(rate_set(rate), DWORD(ERROR_SUCCESS));
      streams_back();
      run_ms(200);
    }
    EXPECT_EQ(count("teardown"), 0u);
    EXPECT_GE(count("reconfigure"), 4u);

    take_wire();
    machine.unplug(device_in(slot()));
    settle();
    machine.add_device("tamberlo");
    streams_back();
    // The new node starts with its ports off; the callers' table still names the port.
    KernelMidiClient again;
    ASSERT_EQ(again.start(midi(slot(), false), midi(slot(), true)), STATUS_SUCCESS);
    again.enable_out(0, true);
    run_ms(200);
  }
  take_wire();
  first.stop();
  second.stop();
  for (int i = 0; i < 100 && !(first.finished() && second.finished()); ++i) run_ms(10);
  first.join();
  second.join();
  EXPECT_GT(first.calls(), 100u);
  EXPECT_GT(second.calls(), 100u);
  EXPECT_GT(whole_messages(wire), 100u);
  EXPECT_EQ(shared_load(sys().midi_calls), 0);
}

}  // namespace
}  // namespace orvane::testing
