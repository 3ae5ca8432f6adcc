// The circles: 16 cycles for SYTs, 8 seconds for packed cycles and ticks.
#include "orvane/format/cycle_time.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orvane::format {
namespace {

TEST(SixteenCycleWindow, DistanceIsANonNegativeModulo) {
  struct Case {
    int32_t t;
    int32_t start;
    uint32_t want;
  };
  const Case cases[] = {
      {10000, 46080, 13072},  // a signed % would give -36080, an unsigned wrap 29456
      {46080, 46080, 0},
      {46079, 46080, 0xBFFF},
      {-1, 0, 0xBFFF},     // a negative t after the offset was applied
      {0xC000 + 5, 0, 5},  // a drift correction can push t past the window
      {-96000, 0, 2 * 0xC000 - 96000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(syt_window_distance(c.t, c.start), c.want) << c.t << " after " << c.start;
}

TEST(SixteenCycleWindow, TicksBecomeSyts) {
  struct Case {
    int32_t t;
    uint16_t syt;
  };
  const Case cases[] = {{0, 0x0000}, {13072, 0x4310}, {0xBFFF, 0xFBFF}, {-1, 0xFBFF}, {0xC000, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(ticks_to_syt(c.t), c.syt) << c.t;
    EXPECT_EQ(syt_to_ticks(c.syt), syt_window_distance(c.t, 0)) << c.t;
  }
  EXPECT_EQ(cycle_start_ticks(7999), 15u * kTicksPerCycle);
}

// Every SYT names a moment in the 16 cycles that start with its packet's cycle, across the ends of
// the second and of the 8 seconds.
TEST(SytToCycleTime, LandsWithinSixteenCyclesOfThePacket) {
  const uint32_t firsts[] = {0, 7984, 15984, 63984};
  for (uint32_t first : firsts) {
    for (uint32_t count = first; count < first + 32; ++count) {
      const PackedCycle p = packed_cycle(count % kCycleCircle);
      const uint32_t packet_start = cycle_time_to_ticks(make_cycle_time(p.seconds(), p.cycle(), 0));
      for (uint32_t nibble = 0; nibble < 16; ++nibble) {
        const uint16_t syt = uint16_t(nibble << 12 | 1234);
        const uint32_t ct = syt_to_cycle_time(p, syt);
        const CycleTimeFields f = cycle_time_fields(ct);
        SCOPED_TRACE(::testing::Message() << "count " << count << " nibble " << nibble);
        EXPECT_LT(f.seconds, kPackedSeconds);
        EXPECT_LT(f.cycle, kCyclesPerSecond);
        EXPECT_EQ(f.cycle & 0xF, nibble);
        EXPECT_EQ(f.offset, 1234u);
        const int32_t ahead = ticks_diff(cycle_time_to_ticks(ct), packet_start);
        EXPECT_GE(ahead, 0);
        EXPECT_LT(ahead, int32_t(kSytCircle));
      }
    }
  }
}

TEST(TickCircle, DifferencesTakeTheShortWayRound) {
  const uint32_t values[] = {0, 1, 3071, 24'576'000, 0x5DC0000 - 1, 0x5DC0000 + 1, kTickCircle - 1};
  for (uint32_t a : values) {
    for (uint32_t b : values) {
      const int32_t d = ticks_diff(a, b);
      EXPECT_LE(std::abs(int64_t(d)), int64_t(kTickCircle / 2)) << a << " - " << b;
      EXPECT_EQ(d, -ticks_diff(b, a)) << a << " - " << b;  // half way round as well
      EXPECT_EQ((int64_t(b) + d + kTickCircle) % kTickCircle, a) << a << " - " << b;
    }
  }
  // A register value with seconds past 8 counts from the same circle.
  EXPECT_EQ(cycle_time_to_ticks(make_cycle_time(127, 7999, 3071)), kTickCircle - 1);
}

TEST(PackedCycles, RoundTripThroughEightSeconds) {
  for (uint32_t c = 0; c < kCycleCircle; ++c) ASSERT_EQ(cycle_count(packed_cycle(c)), c);
  const PackedCycle p = packed_cycle(7 * kCyclesPerSecond + 7999);
  EXPECT_EQ(p.raw, 0xFF3Fu);  // seconds 7 in bits 15-13, cycle 7999 below
  EXPECT_EQ(stamp_packed_cycle(0xABCD'0000u | p.raw), p);  // bits 31-16 of a stamp are unused
  EXPECT_EQ(cycle_time_packed(make_cycle_time(127, 7999, 12)), p);
}

}  // namespace
}  // namespace orvane::format
