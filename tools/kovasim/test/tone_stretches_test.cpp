// The stretches of tone between dropouts: a whole buffer of silence or a reopening cuts them, a
// shorter silence stays inside (and shows there as a glitch).
#include <gtest/gtest.h>

#include "ToneStretches.h"

namespace {

using kovasim::SampleSpan;
using kovasim::tone_stretches;

// Two channels from a pattern: '.' silent on both, '1' sound on the first only, 'x' on both.
std::vector<std::vector<int32_t>> frames(const std::string& pattern) {
  std::vector<std::vector<int32_t>> out(2);
  for (char c : pattern) {
    out[0].push_back(c == '.' ? 0 : 5);
    out[1].push_back(c == 'x' ? -5 : 0);
  }
  return out;
}

TEST(ToneStretches, SilenceOfAWholeBufferOrAReopeningCutsAndShorterSilenceDoesNot) {
  struct Case {
    const char* pattern;
    size_t min_gap;
    std::vector<size_t> breaks;
    std::vector<std::pair<size_t, size_t>> want;
  };
  const Case cases[] = {
      {"", 3, {}, {}},
      {"....", 3, {}, {}},
      {"..xxxx..", 3, {}, {{2, 6}}},
      {"xx..xx", 3, {}, {{0, 6}}},          // two silent frames: inside
      {"xx...xx", 3, {}, {{0, 2}, {5, 7}}},  // three: a dropout
      {"x1.1x", 1, {}, {{0, 2}, {3, 5}}},    // sound on one channel is sound
      {"xxxxxx", 3, {3}, {{0, 3}, {3, 6}}},  // a reopening
      {"xx..xx", 3, {3}, {{0, 2}, {4, 6}}},  // a reopening inside a short silence
      {"xxxx", 3, {0, 4}, {{0, 4}}},         // at the ends: nothing to cut
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const auto channels = frames(c.pattern);
    std::vector<kovasim::SampleRecord> records;
    for (const auto& channel : channels) {
      kovasim::SampleRecord& record = records.emplace_back(0.1);
      for (int32_t s : channel) record.push_back(s);
    }
    // The same cut from the samples and from their compact records.
    for (const auto& got : {tone_stretches(channels, c.min_gap, c.breaks),
                            tone_stretches(records, c.min_gap, c.breaks)}) {
      std::vector<std::pair<size_t, size_t>> spans;
      for (const SampleSpan& s : got) spans.emplace_back(s.begin, s.end);
      EXPECT_EQ(spans, c.want);
    }
  }
}

}  // namespace
