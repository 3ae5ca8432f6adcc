// Register quadlets between bus order and host order, and the millisecond clock.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kova_fixture.h"
#include "pal.h"

namespace {

using namespace vesk::kova;

// The bus bytes 41 42 43 44 are expected to read as 0x41424344 in host order. Because the
// conversion is a swap, a second pass restores bus order. A count of zero writes nothing, so the
// sentinel stays as it was.
TEST(Quadlets, SwapBothWaysInPlaceAndNothingForNone) {
  const uint8_t bus_bytes[] = {0x41, 0x42, 0x43, 0x44, 0x01, 0x02, 0x03, 0x04};
  uint32_t wire[2];
  std::memcpy(wire, bus_bytes, sizeof wire);
  uint32_t host[2] = {};
  pal::quadlets_to_host(host, wire, 2);
  EXPECT_EQ(host[0], 0x41424344u);
  EXPECT_EQ(host[1], 0x01020304u);

  uint32_t back[2];
  pal::quadlets_to_host(back, host, 2);
  EXPECT_EQ(std::memcmp(back, bus_bytes, sizeof back), 0) << "the same swap writes bus order";

  pal::quadlets_to_host(back, back, 2);
  EXPECT_EQ(back[0], 0x41424344u) << "in place";
  EXPECT_EQ(back[1], 0x01020304u);

  uint32_t untouched = 0xDEADBEEF;
  pal::quadlets_to_host(&untouched, wire, 0);
  EXPECT_EQ(untouched, 0xDEADBEEFu);
}

using PalTest = KovaTest;

// Under the fixture, time advances by exactly the amount slept on the machine clock.
TEST_F(PalTest, SleepAndTimeRunOnTheMachineClock) {
  const uint32_t start = pal::time();
  pal::sleep(250);
  EXPECT_EQ(pal::time() - start, 250u);
}

}  // namespace
