// Tick conversion: exact where the plain product is, and still exact where it would overflow.
#include "kova/tick_time.h"

#include <gtest/gtest.h>

namespace {

TEST(TickTime, ConvertsExactlyAcrossTheRangeWhereThePlainProductOverflows) {
  struct Case {
    uint64_t ticks, hz, expected;
  };
  const Case cases[] = {
      {0, 3'579'545, 0},
      {3'579'545, 3'579'545, 10'000'000},
      {1, 3'579'545, 2},  // 2.79 rounds down
      {3'579'545ull * 86'400 * 7, 3'579'545, 10'000'000ull * 86'400 * 7},  // a week at 3.58 MHz
      {3'000'000'000ull * 660, 3'000'000'000ull, 10'000'000ull * 660},     // 11 min at 3 GHz
      {3'000'000'000ull * 660 + 1'500'000'000, 3'000'000'000ull, 10'000'000ull * 660 + 5'000'000},
      {12345, 0, 123'450'000'000},  // no frequency counts as 1 Hz
  };
  for (const Case& c : cases)
    EXPECT_EQ(kova::ticks_to_100ns(c.ticks, c.hz), c.expected) << c.ticks << " @ " << c.hz;
}

}  // namespace
