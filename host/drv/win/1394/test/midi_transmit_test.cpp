// MIDI bytes the class driver queues at DISPATCH_LEVEL: what a call takes into its port's ring,
// what it refuses without touching the caller's count, and the spacing stamp its first byte
// carries (the time since the port's previous call, at a 10 MHz performance counter).
#include <functional>
#include <numeric>

#include "midi_fixture.h"

namespace orvane::testing {
namespace {

class MidiQueueTest : public MidiTest {
 protected:
  explicit MidiQueueTest(int64_t frequency = kTenMegahertz)
      : MidiTest(/*wide=*/true, false, {}, frequency) {}

  // Bytes waiting in the ring of `slot` of the stream of `entry`.
  ULONG queued(ULONG entry, ULONG slot) {
    IsochStream* s = talk(entry);
    if (s == nullptr) return 0;
    return (s->midi_write[slot] + kMidiRingBytes - s->midi_read[slot]) % kMidiRingBytes;
  }
  // The stamp of the byte `back` places before the write position of the port's ring.
  ULONGLONG stamp(ULONG port, ULONG back = 1) {
    const ULONG entry = midi_client.out.ports[port].section_entry;
    IsochStream* s = talk(entry);
    const ULONG slot = port - first_port(midi_client.out, entry);
    return s->midi_stamps[slot][(s->midi_write[slot] + kMidiRingBytes - back) % kMidiRingBytes];
  }
};

TEST_F(MidiQueueTest, AFullRingTruncatesTheCallAndTakesBytesAgainOnceTheEngineDrains) {
  // Port 0 is off: nothing leaves the ring yet.
  std::vector<UCHAR> burst(1100);
  std::iota(burst.begin(), burst.end(), UCHAR(0));
  for (UCHAR& b : burst) b &= 0x7F;
  EXPECT_EQ(midi_client.transmit(0, burst), 1023u);
  EXPECT_EQ(queued(0, 0), 1023u);
  const UCHAR more[] = {0x7F};
  EXPECT_EQ(midi_client.transmit(0, more), 0u);

  midi_client.enable_out(0, true);
  run_ms(100);  // at most one byte every three packets: 266 bytes, less those still in flight
  const std::vector<UCHAR> sent = bytes_of(device_got(0));
  ASSERT_GT(sent.size(), 150u);
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), burst.begin()));
  EXPECT_EQ(midi_client.transmit(0, more), 1u);
  EXPECT_EQ(shared_load(sys().midi_calls), 0);
}

TEST_F(MidiQueueTest, ARefusedCallLeavesTheCountAndTheRingsAsTheyWere) {
  IsochStream* entry0 = talk(0);
  ASSERT_NE(entry0, nullptr);
  ASSERT_NE(talk(1), nullptr);
  IsochStream* kept = nullptr;
  const struct {
    const char* what;
    ULONG entry;
    ULONG port;
    ULONG count;
    std::function<void(bool on)> condition;  // switched on for the call, off after it
  } cases[] = {
      {"a rebuild is queued", 0, 0, 3,
       [&](bool on) { shared_store(sys().reconfigure_pending, on ? 1u : 0u); }},
      {"the streams are being stopped", 0, 0, 3,
       [&](bool on) { shared_store(sys().reconfiguring, on ? 1 : 0); }},
      {"no talk stream serves the entry", 0, 0, 3,
       [&](bool on) {
         const ULONG index = isoch_stream_find(sys(), slot(), 0, kStreamTalk);
         if (on) kept = std::exchange(sys().streams[index], nullptr);
         else sys().streams[index] = kept;
       }},
      {"the stream is not started", 0, 0, 3,
       [&](bool on) { shared_store(entry0->started, on ? 0 : 1); }},
      {"nothing to queue", 0, 0, 0, [](bool) {}},
      {"a port past the node's table", 1, 5, 3, [](bool) {}},
      {"a port past the table's 16 entries", 1, 16, 3, [](bool) {}},
      {"a port number of all ones", 0, ~0u, 3, [](bool) {}},
      {"another entry's port", 0, 2, 3, [](bool) {}},
      {"a slot past the stream's ports", 0, 1, 3,
       [&](bool on) { entry0->midi_ports = on ? 1 : 2; }},
  };
  const UCHAR bytes[] = {0x90, 0x3C, 0x64};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ULONG> before;
    for (ULONG e : {0u, 1u})
      for (ULONG s = 0; s < 3; ++s) before.push_back(talk(e)->midi_write[s]);
    c.condition(true);
    EXPECT_EQ(midi_client.transmit_raw(c.entry, c.port, bytes, c.count), c.count);
    c.condition(false);
    std::vector<ULONG> after;
    for (ULONG e : {0u, 1u})
      for (ULONG s = 0; s < 3; ++s) after.push_back(talk(e)->midi_write[s]);
    EXPECT_EQ(after, before);
    EXPECT_EQ(shared_load(sys().midi_calls), 0);
  }
  // The same call, allowed, queues into the right ring.
  EXPECT_EQ(midi_client.transmit_raw(1, 4, bytes, 3), 3u);
  EXPECT_EQ(queued(1, 2), 3u);
}

TEST_F(MidiQueueTest, TheFirstByteOfACallKeepsThePauseSinceThePortsPreviousCall) {
  const struct {
    const char* what;
    int64_t pause_us;
    std::vector<UCHAR> bytes;
    ULONGLONG first;  // stamp of the call's first byte; the others carry 0
  } cases[] = {
      {"5 ms", 5000, {0x90}, 40},
      {"20 ms", 20'000, {0x90}, 160},
      {"20.125 ms: above 160 cycles", 20'125, {0x90}, 0},
      {"30 ms", 30'000, {0x90}, 0},
      {"0.25 ms: below 3 cycles", 250, {0x90}, 0},
      {"0.375 ms", 375, {0x90}, 3},
      {"a lone timing clock", 5000, {0xF8}, 0},
      {"a lone active sensing", 5000, {0xFE}, 0},
      {"two timing clocks", 5000, {0xF8, 0xF8}, 40},
      {"a whole message", 5000, {0x90, 0x3C, 0x64}, 40},
  };
  const UCHAR previous[] = {0x80};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(midi_client.transmit(2, previous), 1u);
    run_us(c.pause_us);
    ASSERT_EQ(midi_client.transmit(2, c.bytes), c.bytes.size());
    const ULONG n = ULONG(c.bytes.size());
    EXPECT_EQ(stamp(2, n), c.first);
    for (ULONG back = n - 1; back >= 1; --back) EXPECT_EQ(stamp(2, back), 0u);
  }
  // Switching the port on forgets the previous call: the next one waits for nothing.
  ASSERT_EQ(midi_client.transmit(2, previous), 1u);
  run_us(5000);
  midi_client.enable_out(2, true);
  const UCHAR note[] = {0x90};
  ASSERT_EQ(midi_client.transmit(2, note), 1u);
  EXPECT_EQ(stamp(2), 0u);
}

// At the machine's own counter rate the 100 ns conversion rounds: a cycle either way.
class MidiQueueDefaultClockTest : public MidiQueueTest {
 protected:
  MidiQueueDefaultClockTest() : MidiQueueTest(0) {}
};

TEST_F(MidiQueueDefaultClockTest, TheStampIsTheGapWithinOneCycle) {
  const struct {
    int64_t pause_us;
    ULONGLONG cycles;
  } cases[] = {{5000, 40}, {10'000, 80}, {15'000, 120}};
  const UCHAR note[] = {0x90};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pause_us);
    ASSERT_EQ(midi_client.transmit(2, note), 1u);
    run_us(c.pause_us);
    ASSERT_EQ(midi_client.transmit(2, note), 1u);
    EXPECT_GE(stamp(2), c.cycles - 1);
    EXPECT_LE(stamp(2), c.cycles + 1);
  }
}

}  // namespace
}  // namespace orvane::testing
