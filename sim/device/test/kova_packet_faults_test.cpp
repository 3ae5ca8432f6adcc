// Packet faults at a rate: lost, late and corrupted packets, only within their span, replayed
// exactly from their seed.
#include <algorithm>

#include "isoch_fixture.h"

namespace sim::testing {
namespace {

constexpr uint32_t kTenPercent = 100'000;
constexpr uint32_t kFourPercent = 40'000;

// The cycles in which the host got a packet on `channel`.
std::vector<uint64_t> cycles_of(const std::vector<HostDouble::Received>& got) {
  std::vector<uint64_t> cycles;
  for (const auto& p : got) cycles.push_back(p.cycle);
  return cycles;
}

// Each fault at 4% for 2000 cycles of a 48 kHz stream, then 1000 clean cycles: the counter of
// its kind moves by about the rate and only in the span, what the host and a listening device
// see shows it, and the other kinds stay at zero.
TEST_F(IsochBusTest, PacketFaultsStrikeAtTheirRateWithinTheirSpan) {
  struct Case {
    PacketFault fault;
    uint64_t KovaTransmitCounters::*counter;
    // The packets the rate applies to: all, or the data ones (3/4 of the cycles, a little more
    // when late ones stay due).
    double share_of_packets;
  };
  const Case cases[] = {
      {PacketFault::kLose, &KovaTransmitCounters::lost, 1.0},
      {PacketFault::kLate, &KovaTransmitCounters::late, 0.8},
      {PacketFault::kCorrupt, &KovaTransmitCounters::corrupted, 0.75},
  };
  uint8_t channel = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.fault));
    ++channel;
    KovaDevice& sender = plug("tamberlo");
    KovaDevice& sink = plug("tamberlo");
    stream_on(sender, true, 0, channel);
    stream_on(sink, false, 0, channel);
    host.listen |= uint64_t(1) << channel;
    run(200);
    ASSERT_EQ(sink.isoch().receive_faults_since_start(0), 0u);
    sender.isoch().fault_packets(c.fault, kFourPercent, 2000, 7);
    run(2000);
    const KovaTransmitCounters in_span = sender.isoch().transmit_counters(0);
    const double expected = 2000 * c.share_of_packets * 0.04;
    EXPECT_NEAR(double(in_span.*c.counter), expected, expected * 0.35);
    EXPECT_EQ(in_span.lost + in_span.late + in_span.corrupted, in_span.*c.counter);
    EXPECT_EQ(in_span.clock_jumps, 0u);
    run(1000);
    const KovaTransmitCounters after = sender.isoch().transmit_counters(0);
    EXPECT_EQ(after.*c.counter, in_span.*c.counter);

    const auto& got = host.received[channel];
    const KovaReceiveCounters seen = sink.isoch().receive_counters(0);
    switch (c.fault) {
      case PacketFault::kLose:
        EXPECT_EQ(got.size(), 3200u - after.lost);
        EXPECT_GE(seen.dbc_errors, after.lost / 2);  // each gap shows, lost ones in a row once
        break;
      case PacketFault::kLate: {
        // Nothing is skipped: every frame goes out, once, in order, just later.
        EXPECT_EQ(got.size(), 3200u);
        EXPECT_EQ(seen.dbc_errors + seen.length_errors + seen.block_count_errors, 0u);
        EXPECT_EQ(seen.frames, after.frames);
        EXPECT_NEAR(double(after.frames), 3200 * 6, 16);
        break;
      }
      case PacketFault::kCorrupt:
        EXPECT_EQ(got.size(), 3200u);
        EXPECT_GE(seen.faults(), after.corrupted / 2);  // a MIDI label breaks no check here
        EXPECT_EQ(after.broken, 0u);  // break_packets' own count stays apart
        break;
    }
  }
}

// Late packets at any rate never push the stream so far behind that it skips frames: each one
// waits only while blocking mode can still catch up, and every frame goes out.
TEST_F(IsochBusTest, LatePacketsAtAHighRateSkipNoFrames) {
  KovaDevice& sender = plug("tamberlo");
  KovaDevice& sink = plug("tamberlo");
  stream_on(sender, true, 0, 20);
  stream_on(sink, false, 0, 20);
  host.listen |= uint64_t(1) << 20;
  run(200);
  sender.isoch().fault_packets(PacketFault::kLate, 600'000, 2000, 7);  // 60%
  run(2000);
  run(1000);
  const KovaTransmitCounters after = sender.isoch().transmit_counters(0);
  EXPECT_GT(after.late, 500u);
  EXPECT_EQ(after.clock_jumps, 0u);
  const KovaReceiveCounters seen = sink.isoch().receive_counters(0);
  EXPECT_EQ(seen.dbc_errors + seen.length_errors + seen.block_count_errors, 0u);
  EXPECT_EQ(seen.frames, after.frames);
  EXPECT_NEAR(double(after.frames), 3200 * 6, 16);
}

// The same seed loses the same packets; another seed others. A zero chance loses none.
TEST_F(IsochBusTest, PacketFaultsReplayFromTheirSeed) {
  const struct {
    uint8_t channel;
    uint32_t per_million;
    uint64_t seed;
  } senders[] = {{20, kTenPercent, 1}, {21, kTenPercent, 1}, {22, kTenPercent, 2}, {23, 0, 1}};
  for (const auto& s : senders) {
    KovaDevice& d = plug("tamberlo");
    stream_on(d, true, 0, s.channel);
    host.listen |= uint64_t(1) << s.channel;
  }
  run(10);
  for (size_t i = 0; i < std::size(senders); ++i)
    devices[i]->isoch().fault_packets(PacketFault::kLose, senders[i].per_million, 1000,
                                      senders[i].seed);
  run(1000);
  const auto same_seed = cycles_of(host.received[20]);
  EXPECT_LT(same_seed.size(), 1010u);
  EXPECT_EQ(cycles_of(host.received[21]), same_seed);
  EXPECT_NE(cycles_of(host.received[22]), same_seed);
  EXPECT_EQ(host.received[23].size(), 1010u);
}

}  // namespace
}  // namespace sim::testing
