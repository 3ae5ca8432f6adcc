// One opening's AC-3 bursts against the device's S/PDIF bytes: in order and byte for byte; only an
// interruption excuses bursts, and only those after the last one that arrived.
#include <gtest/gtest.h>

#include "Ac3Stretches.h"

namespace {

using kovasim::check_ac3_stretch;

constexpr size_t kBurst = 80;

// Burst i: a start no other burst shares, then its number repeated.
std::vector<uint8_t> burst(uint32_t i) {
  std::vector<uint8_t> out(kBurst, uint8_t(0x40 + i));
  for (size_t b = 0; b < 8; ++b) out[b] = uint8_t(0xA0 + i * 8 + b);
  return out;
}

// A view from a pattern: '-' a burst's worth of zeros, a digit that burst, 'h' the first half of
// the next burst in the pattern's order, then zeros.
std::vector<uint8_t> view_of(const std::string& pattern) {
  std::vector<uint8_t> out;
  for (size_t k = 0; k < pattern.size(); ++k) {
    const char c = pattern[k];
    std::vector<uint8_t> piece(kBurst, 0);
    if (c >= '0' && c <= '9') piece = burst(uint32_t(c - '0'));
    if (c == 'h') {
      const std::vector<uint8_t> whole = burst(uint32_t(pattern[k - 1] - '0' + 1));
      std::copy(whole.begin(), whole.begin() + kBurst / 2, piece.begin());
    }
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

TEST(Ac3Stretches, OnlyAnInterruptionExcusesTheBurstsAfterTheLastThatArrived) {
  struct Case {
    const char* name;
    const char* view;
    size_t from_bursts;  // where the opening began, in bursts of the view
    uint32_t first, count;
    bool interrupted;
    uint64_t mismatched, cut;
  };
  const Case cases[] = {
      {"all there after a lead of silence", "--0123", 0, 0, 4, false, 0, 0},
      {"a later opening starts where it began", "0123-2345", 5, 2, 4, false, 0, 0},
      {"none completed", "--", 0, 0, 0, true, 0, 0},
      {"the last two lost with the device", "-01", 0, 0, 4, true, 0, 2},
      {"the last one half there", "-012h", 0, 0, 4, true, 0, 1},
      {"nothing arrived before the device went", "---", 0, 0, 3, true, 0, 3},
      {"the last two lost without an interruption", "-01", 0, 0, 3, false, kBurst, 0},
      {"a burst missing in the middle", "-0-2", 0, 0, 3, true, kBurst, 0},
      {"half a burst in the middle", "-01h3", 0, 0, 4, true, kBurst / 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto check = check_ac3_stretch(view_of(c.view), c.from_bursts * kBurst, c.first,
                                         c.count, c.interrupted, burst);
    EXPECT_EQ(check.bytes_mismatched, c.mismatched);
    EXPECT_EQ(check.bursts_cut, c.cut);
  }
}

}  // namespace
