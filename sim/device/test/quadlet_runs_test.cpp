// A frame's audio quadlets taken apart and put together four at a time: the same bytes and
// samples as one quadlet at a time, for every width the devices use (whole groups of four and
// the ones left over) and for samples of either sign.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "QuadletRuns.h"

namespace sim::testing {
namespace {

constexpr uint32_t kRunWidths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 127};

// Samples over the whole 24-bit range and beyond it (the bits above 23 are not sent).
int32_t run_sample(uint32_t ch, uint32_t seed) {
  return int32_t((ch * 0x9E37'79B9u) ^ (seed * 0x85EB'CA6Bu));
}

TEST(QuadletRuns, TakeSamplesSignExtendsEveryQuadletAsOneAtATime) {
  for (uint32_t n : kRunWidths) {
    std::vector<uint8_t> wire(size_t(n) * 4 + 1);
    for (uint32_t ch = 0; ch < n; ++ch)
      wire::put_quadlet(wire.data() + 1 + 4 * ch,
                        wire::audio_quadlet(uint32_t(run_sample(ch, n))) ^ (ch << 24));
    std::vector<int32_t> taken(n + 1, 0x5A5A'5A5A);
    wire::take_samples(wire.data() + 1, taken.data(), n);  // unaligned on purpose
    for (uint32_t ch = 0; ch < n; ++ch)
      EXPECT_EQ(taken[ch], wire::sample_of(wire::get_quadlet(wire.data() + 1 + 4 * ch)))
          << n << " channels, channel " << ch;
    EXPECT_EQ(taken[n], 0x5A5A'5A5A) << "wrote past " << n << " channels";
  }
}

TEST(QuadletRuns, PutSamplesAndPatternWriteTheQuadletsOfOneAtATime) {
  for (uint32_t n : kRunWidths) {
    for (uint64_t frame : {0ull, 1ull, 0x1234ull, 0xFFFFull, 0x1'0000ull, 0xDEAD'BEEF'CAFEull}) {
      std::vector<int32_t> samples(n);
      for (uint32_t ch = 0; ch < n; ++ch) samples[ch] = run_sample(ch, uint32_t(frame));
      std::vector<uint8_t> looped(size_t(n) * 4 + 5, 0xA5);
      std::vector<uint8_t> pattern(size_t(n) * 4 + 5, 0xA5);
      wire::put_samples(samples.data(), looped.data() + 1, n);
      wire::put_pattern(frame, pattern.data() + 1, n);
      for (uint32_t ch = 0; ch < n; ++ch) {
        EXPECT_EQ(wire::get_quadlet(looped.data() + 1 + 4 * ch),
                  wire::audio_quadlet(uint32_t(samples[ch])))
            << n << " channels, channel " << ch << ", frame " << frame;
        EXPECT_EQ(wire::get_quadlet(pattern.data() + 1 + 4 * ch),
                  wire::audio_quadlet(wire::pattern_sample(ch, frame)))
            << n << " channels, channel " << ch << ", frame " << frame;
      }
      for (const auto* out : {&looped, &pattern}) {
        EXPECT_EQ(out->front(), 0xA5) << n << " channels";
        EXPECT_EQ(out->at(size_t(n) * 4 + 1), 0xA5) << "wrote past " << n << " channels";
      }
    }
  }
}

}  // namespace
}  // namespace sim::testing
