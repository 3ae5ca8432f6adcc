// The S/PDIF view of an RX entry: the words of the enabled channels as bytes, lowest channel
// first, and IEC 61937 bursts counted whole or broken.
#include <gtest/gtest.h>

#include <algorithm>

#include "SpdifView.h"

namespace sim {
namespace {

constexpr size_t kBurstBytes = 6144;

// One burst of `bytes` (header with Pc, Pd in bits, payload, zero stuffing), cut to `keep`.
std::vector<uint8_t> burst(uint16_t pc, uint16_t payload_bytes, size_t keep = kBurstBytes) {
  std::vector<uint8_t> out(std::max(kBurstBytes, size_t(8) + payload_bytes), 0);
  const uint16_t header[] = {0xF872, 0x4E1F, pc, uint16_t(payload_bytes * 8)};
  for (size_t i = 0; i < 4; ++i) {
    out[2 * i] = uint8_t(header[i]);
    out[2 * i + 1] = uint8_t(header[i] >> 8);
  }
  for (size_t i = 0; i < payload_bytes; ++i) out[8 + i] = uint8_t(0x21 + i % 91);
  if (keep < out.size()) out.resize(keep);
  return out;
}

// Feeds little-endian words as stereo frames on channels 1 and 2 of a 4-channel entry, the
// other channels carrying noise that must not show.
void feed(SpdifView& view, const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i + 3 < bytes.size(); i += 4) {
    const int32_t left = int32_t(uint32_t(bytes[i] | bytes[i + 1] << 8) << 8);
    const int32_t right = int32_t(uint32_t(bytes[i + 2] | bytes[i + 3] << 8) << 8);
    view.take({0x123456, left, right, -5}, 0x6);
  }
}

TEST(SpdifView, KeepsTheEnabledWordsAndCountsBursts) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> parts;
    uint64_t whole, broken;
  };
  const std::vector<uint8_t> silence(4000, 0);
  const Case cases[] = {
      {"three whole", {burst(1, 1792), burst(1, 1792), burst(1, 1792)}, 3, 0},
      {"with silence between", {silence, burst(1, 1792), silence, burst(1, 1792)}, 2, 0},
      {"cut short by the next", {burst(1, 1792, 3000), burst(1, 1792)}, 1, 1},
      {"not AC-3", {burst(7, 1792), burst(1, 1792)}, 1, 1},
      {"longer than its period", {burst(1, 6200)}, 0, 1},
      {"no length", {burst(1, 0)}, 0, 1},
      {"not yet complete", {burst(1, 1792), burst(1, 1792, 5000)}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpdifView view;
    std::vector<uint8_t> all;
    for (const auto& part : c.parts) {
      feed(view, part);
      all.insert(all.end(), part.begin(), part.end());
    }
    EXPECT_EQ(view.view().bytes, all);
    EXPECT_EQ(view.view().bytes_total, all.size());
    EXPECT_EQ(view.view().bursts_whole, c.whole);
    EXPECT_EQ(view.view().bursts_broken, c.broken);
  }
}

}  // namespace
}  // namespace sim
