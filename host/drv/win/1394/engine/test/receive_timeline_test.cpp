// The frames a gap in a listen stream swallowed: counted by the DBC when packets were lost on the
// way, measured by the SYTs around it when the sender went quiet or started over.
#include "orvane/engine/receive_timeline.h"

#include <gtest/gtest.h>

#include <cmath>

#include "orvane/format/cycle_time.h"

namespace orvane::engine {
namespace {

constexpr int64_t kTicksPerSecond = format::kTicksPerSecond;

// A sender in blocking mode: packets of 8 frames whose SYT names their first frame on a crystal
// `ppm` off nominal, each arriving two cycles before it.
struct Sender {
  uint32_t rate_hz = 48000;
  double ppm = 0;
  uint64_t frame = 0;
  uint8_t dbc = 0;

  int64_t tick_of(uint64_t f) const {
    return 1'000'000 + int64_t(std::floor(double(f) * kTicksPerSecond / (rate_hz * (1 + ppm / 1e6))));
  }
  uint32_t cycle_time(int64_t tick) const {
    const int64_t cycles = tick / format::kTicksPerCycle;
    return format::make_cycle_time(uint32_t(cycles / format::kCyclesPerSecond % 128),
                                   uint32_t(cycles % format::kCyclesPerSecond),
                                   uint32_t(tick % format::kTicksPerCycle));
  }
  uint32_t arrival(int64_t tick) const {
    return uint32_t((tick / format::kTicksPerCycle - 2) % format::kCycleCircle);
  }
  // The next data packet into the timeline; `dbc_frames` as the receiver's DBC count gives it.
  uint32_t send(ReceiveTimeline& t, bool dbc_broken = false, uint32_t dbc_frames = 0) {
    const int64_t tick = tick_of(frame);
    const uint32_t fill =
        timeline_take(t, rate_hz, arrival(tick), true, cycle_time(tick), 8, dbc_broken, dbc_frames);
    frame += 8;
    dbc = uint8_t(dbc + 8);
    return fill;
  }
  // An empty packet at the cycle before the next data packet.
  void send_empty(ReceiveTimeline& t, bool dbc_broken) {
    const int64_t tick = tick_of(frame);
    timeline_take(t, rate_hz, arrival(tick) - 1, false, 0, 0, dbc_broken, 0);
  }
};

TEST(ReceiveTimeline, FillsExactlyTheFramesAGapTook) {
  struct Case {
    const char* name;
    double ppm;
    double seconds_before;  // of an unbroken stream before the gap
    uint64_t skipped;       // frames the sender did not send
    bool restart;           // the sender starts over: a new DBC, an empty packet first
    bool counted;           // the DBC counts the skipped frames (packets lost on the way)
    uint32_t filled;
  };
  const Case cases[] = {
      {"two packets lost on the way", 0, 0.1, 16, false, true, 16},
      {"a miscounting sender loses nothing", 0, 0.1, 0, false, false, 0},
      {"a restart after a short quiet", 0, 0.1, 3528, true, false, 3528},
      {"a restart off the packet grid", 0, 0.1, 3533, true, false, 3533},
      {"a quiet without a DBC break", 0, 0.1, 2048, false, false, 2048},
      // Measured over the stream, not taken as nominal: nominal would be off by seven frames.
      {"a fast crystal and a long stall", 300, 3, 23995, true, false, 23995},
      {"a slow crystal and a long stall", -300, 3, 23995, true, false, 23995},
      {"beyond the measured span", 0, 0.1, 2 * 48000 + 8, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveTimeline t;
    Sender s{.ppm = c.ppm};
    const uint64_t packets = uint64_t(c.seconds_before * 6000);
    for (uint64_t i = 0; i < packets; ++i) ASSERT_EQ(s.send(t), 0u) << i;
    s.frame += c.skipped;
    const bool broken = c.restart || c.counted || c.skipped == 0;
    if (c.restart) s.send_empty(t, true);
    EXPECT_EQ(s.send(t, broken && !c.restart, c.counted ? uint32_t(c.skipped) : 0), c.filled);
    // The stream goes on unbroken: nothing more to fill.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(s.send(t), 0u);
  }
}

// The packet after the gap has no SYT: nothing measures the gap, and nothing is made up.
TEST(ReceiveTimeline, AnUntimedPacketAfterAQuietFillsNothing) {
  ReceiveTimeline t;
  Sender s;
  for (int i = 0; i < 100; ++i) s.send(t);
  s.frame += 4000;
  const int64_t tick = s.tick_of(s.frame);
  EXPECT_EQ(timeline_take(t, 48000, s.arrival(tick), false, 0, 8, true, 0), 0u);
}

}  // namespace
}  // namespace orvane::engine
