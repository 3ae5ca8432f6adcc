// The loopback check against inputs made up here: a faithful loop passes whatever its delay, and
// each way a loop can fail is counted.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "asioclient/LoopbackCheck.h"

namespace asioclient {
namespace {

constexpr uint32_t kFrames = 64;  // per half
constexpr uint32_t kGiveUp = 1024;

// What an input channel brings at a frame label, given what every output played (label ->
// sample, per output).
using Played = std::map<uint32_t, std::map<uint64_t, int32_t>>;
using Wire = std::function<int32_t(const Played& played, uint64_t label)>;

// Plays every output half and checks every input half for `halves` halves, as the client does at
// each switch (outputs first).
LoopbackCheck run(const std::vector<LoopbackPair>& pairs, uint32_t channels, uint32_t halves,
                  const Wire& wire) {
  LoopbackCheck check(pairs, kGiveUp);
  Played played;
  std::vector<std::vector<int32_t>> inputs(channels, std::vector<int32_t>(kFrames));
  std::vector<std::span<const int32_t>> views(channels);
  for (uint32_t h = 0; h < halves; ++h) {
    const uint64_t first = uint64_t(h) * kFrames;
    for (uint32_t o = 0; o < channels; ++o) {
      std::vector<int32_t> out(kFrames);
      check.play(o, first, out);
      for (uint32_t f = 0; f < kFrames; ++f) played[o][first + f] = out[f];
    }
    for (uint32_t i = 0; i < channels; ++i) {
      for (uint32_t f = 0; f < kFrames; ++f) inputs[i][f] = wire(played, first + f);
      views[i] = inputs[i];
    }
    check.check(first, views, kFrames);
  }
  return check;
}

// Output `from` comes back `delay` frames later (silence before anything was played).
Wire loop(uint32_t from, uint64_t delay) {
  return [from, delay](const Played& played, uint64_t label) -> int32_t {
    if (label < delay) return 0;
    const auto& samples = played.at(from);
    const auto found = samples.find(label - delay);
    return found == samples.end() ? 0 : found->second;
  };
}

TEST(LoopbackCheck, AFaithfulLoopPassesWhateverItsDelayAndComparesEveryFrameAfterIt) {
  for (uint64_t delay : {1ull, 63ull, 64ull, 300ull, 1000ull}) {
    SCOPED_TRACE(delay);
    const LoopbackCheck check = run({{0, 0}}, 1, 40, loop(0, delay));
    EXPECT_EQ(check.errors(), 0u);
    EXPECT_EQ(check.frames_checked(), 40 * kFrames - delay);
  }
}

TEST(LoopbackCheck, EachFaultOfTheLoopIsCounted) {
  struct Case {
    const char* what;
    Wire wire;
    uint64_t errors;  // exact; 0 = at least one
  };
  const Wire good = loop(0, 100);
  const Case cases[] = {
      {"one sample changed",
       [good](const Played& p, uint64_t l) { return l == 1000 ? good(p, l) ^ 0x100 : good(p, l); },
       1},
      {"one frame lost: the rest comes one frame early",
       [good](const Played& p, uint64_t l) { return l < 1500 ? good(p, l) : good(p, l + 1); },
       40 * kFrames - 1500},
      {"the delay grows once",
       [good](const Played& p, uint64_t l) { return l < 1500 ? good(p, l) : good(p, l - 1); },
       40 * kFrames - 1500},
      {"silence after a while",
       [good](const Played& p, uint64_t l) { return l < 2000 ? good(p, l) : 0; },
       40 * kFrames - 2000},
      {"another output comes back", loop(1, 100), 0},
      {"no loop: silence", [](const Played&, uint64_t) { return 0; }, 40 * kFrames - kGiveUp},
      {"no loop: the device's own counting pattern",
       [](const Played&, uint64_t l) { return int32_t(uint32_t((3u << 16 | (l & 0xFFFF)) << 8)); },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LoopbackCheck check = run({{0, 0}}, 2, 40, c.wire);
    if (c.errors != 0)
      EXPECT_EQ(check.errors(), c.errors);
    else
      EXPECT_GT(check.errors(), 40u * kFrames / 2);
  }
}

TEST(LoopbackCheck, OnlyThePairedInputsAreCompared) {
  // Outputs 0 and 1 cross over to inputs 1 and 0; input 2 carries noise nobody pairs.
  const Wire zero_to_one = loop(0, 70), one_to_zero = loop(1, 90);
  LoopbackCheck check({{0, 1}, {1, 0}}, kGiveUp);
  Played played;
  std::vector<std::vector<int32_t>> inputs(3, std::vector<int32_t>(kFrames));
  std::vector<std::span<const int32_t>> views(3);
  for (uint32_t h = 0; h < 20; ++h) {
    const uint64_t first = uint64_t(h) * kFrames;
    for (uint32_t o = 0; o < 3; ++o) {
      std::vector<int32_t> out(kFrames);
      check.play(o, first, out);
      for (uint32_t f = 0; f < kFrames; ++f) played[o][first + f] = out[f];
    }
    for (uint32_t f = 0; f < kFrames; ++f) {
      inputs[0][f] = one_to_zero(played, first + f);
      inputs[1][f] = zero_to_one(played, first + f);
      inputs[2][f] = int32_t(0x5A5A5A00u + f);
    }
    for (uint32_t i = 0; i < 3; ++i) views[i] = inputs[i];
    check.check(first, views, kFrames);
  }
  EXPECT_EQ(check.errors(), 0u);
  // A frame counts once, from the pair that came back first.
  EXPECT_EQ(check.frames_checked(), 20 * kFrames - 70);
}

TEST(LoopbackCheck, SamplesCarryTheChannelAndFrameInTheTop24BitsAndAreNeverSilence) {
  EXPECT_EQ(uint32_t(loopback_sample(0, 0)) & 0xFF, 0u);
  EXPECT_NE(loopback_sample(0, 0), 0);
  EXPECT_NE(loopback_sample(0, 5), loopback_sample(1, 5));
  EXPECT_NE(loopback_sample(7, 5), loopback_sample(7, 6));
  EXPECT_EQ(loopback_sample(7, 5), loopback_sample(7, 5 + 0x10000));
}

}  // namespace
}  // namespace asioclient
