// The per-packet timing of the talk streams: window, late entries, alignment, resync, drift
// correction and ASIO buffer alignment.
#include "orvane/engine/timing.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

namespace orvane::engine {
namespace {

using format::kSytNone;
using format::ticks_to_syt;

constexpr int64_t kCycle = 3072;

TEST(FloorMod, NeverNegative) {
  struct Case {
    int64_t a, m, mod, div;
  };
  const Case cases[] = {
      {7, 5, 2, 1},         {-7, 5, 3, -2},           {-5, 5, 0, -1},
      {0, 0xC000, 0, 0},    {-1, 0xC000, 0xBFFF, -1}, {-3'000'000'000'000, 0xC000, 36864, -61035157},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(floor_mod(c.a, c.m), c.mod) << c.a;
    EXPECT_EQ(floor_div(c.a, c.m), c.div) << c.a;
  }
}

TEST(TimingDecision, WindowAroundTheCycleStart) {
  struct Case {
    const char* what;
    uint32_t c16;
    int64_t entry_ticks;  // the history SYT's tick value
    int64_t offset;
    int64_t correction;
    Timing kind;
    uint16_t syt;
    bool fault;
  };
  const Case cases[] = {
      {"6144 after S: sent", 5, 5 * kCycle + 6144, 0, 0, Timing::Data, 0x7000, false},
      {"6145 after S: empty, index kept", 5, 5 * kCycle + 6145, 0, 0, Timing::Early, kSytNone,
       false},
      {"2047 after S: sent, counted", 5, 5 * kCycle + 2047, 0, 0, Timing::Data, 0x57FF, true},
      {"2048 after S: sent", 5, 5 * kCycle + 2048, 0, 0, Timing::Data, 0x5800, false},
      {"SYT in the next group of 16 (t < S)", 15, 2560, 0, 0, Timing::Data, 0x0A00, false},
      {"0x5FFF after S: early", 5, 5 * kCycle + 0x5FFF, 0, 0, Timing::Early, kSytNone, false},
      {"0x6000 after S: late, skipped", 5, 5 * kCycle + 0x6000, 0, 0, Timing::Late, kSytNone,
       false},
      {"one tick before S: late", 5, 5 * kCycle - 1, 0, 0, Timing::Late, kSytNone, false},
      {"offset wraps below 0", 14, 1000, -4584, 0, Timing::Data, 0xEA00, false},
      {"offset", 5, 20000, -2080, 0, Timing::Data, 0x5A00, false},
      {"correction up to the window", 5, 5 * kCycle + 5632, 0, 512, Timing::Data, 0x7000, false},
      {"correction past the window", 5, 5 * kCycle + 5632, 0, 513, Timing::Early, kSytNone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint16_t entry = ticks_to_syt(int32_t(c.entry_ticks));
    const TimingDecision d = timing_decision(entry, c.offset, c.correction, c.c16 * kCycle);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.syt, c.syt);
    EXPECT_EQ(d.window_fault, c.fault);
  }
  EXPECT_EQ(timing_decision(kSytNone, 0, 0, 0).kind, Timing::NoSyt);
  EXPECT_EQ(timing_decision(kSytNone, 0, 0, 0).syt, kSytNone);
}

// The master at 48 kHz: one SYT per 8 frames, 4096 ticks apart.
std::vector<uint16_t> steady_history(uint32_t capacity, int64_t first_ticks, int64_t step) {
  std::vector<uint16_t> h(capacity);
  for (uint32_t i = 0; i < capacity; ++i)
    h[i] = ticks_to_syt(int32_t(floor_mod(first_ticks + step * i, kSytCircle)));
  return h;
}

TEST(TimingDecision, Steady48kHzSendsThreeDataPacketsInFour) {
  const std::vector<uint16_t> history = steady_history(1600, 777, 4096);
  uint32_t cycle = 5;
  const Alignment a = align_search(history, 1000, cycle & 0xF);
  ASSERT_TRUE(a.found);
  ASSERT_LE(a.offset, 0);
  uint32_t index = a.index;
  std::set<uint32_t> distances;
  uint32_t data = 0;
  uint16_t previous_syt = 0;
  for (uint32_t packet = 0; packet < 400; ++packet, ++cycle) {
    const TimingDecision d =
        timing_decision(history[index], a.offset, 0, int64_t(cycle & 0xF) * kCycle);
    ASSERT_NE(d.kind, Timing::Late) << packet;
    ASSERT_FALSE(d.window_fault) << packet;
    if (d.kind != Timing::Data) continue;
    index = (index + 1) % 1600;
    if (packet == 0) {
      EXPECT_EQ(d.distance, 2560u);  // where the alignment puts the first packet
    } else {
      EXPECT_EQ(format::syt_diff(d.syt, previous_syt), 4096u);
      distances.insert(d.distance);
      ++data;
    }
    previous_syt = d.syt;
  }
  EXPECT_EQ(distances, (std::set<uint32_t>{3584, 4608, 5632}));
  EXPECT_EQ(data, 300u);  // 3 of every 4 cycles after the first
}

TEST(AlignSearch, FindsTheFirstEntryTwoCyclesAhead) {
  struct Case {
    uint32_t c16;
    int64_t f;
    int64_t offset;
    uint16_t syt;
  };
  const Case cases[] = {{5, 20000, -2080, 0x5A00}, {14, 1000, -4584, 0xEA00}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.c16);
    std::vector<uint16_t> history(1600, kSytNone);
    history[900] = ticks_to_syt(int32_t(c.f));
    history[950] = ticks_to_syt(int32_t(c.f));  // a later match is not taken
    const Alignment a = align_search(history, 1000, c.c16);
    ASSERT_TRUE(a.found);
    EXPECT_EQ(a.index, 900u);
    EXPECT_EQ(a.offset, c.offset);
    const TimingDecision d = timing_decision(history[a.index], a.offset, 0, c.c16 * kCycle);
    EXPECT_EQ(d.kind, Timing::Data);
    EXPECT_EQ(d.syt, c.syt);
    EXPECT_FALSE(d.window_fault);
  }
}

TEST(AlignSearch, OnlyTheOlderHalfAndOnlyTimedEntries) {
  std::vector<uint16_t> history(1600, kSytNone);
  history[100] = ticks_to_syt(20000);   // before the searched half
  history[1000] = ticks_to_syt(20000);  // the write index itself
  history[300] = ticks_to_syt(30000);   // outside the window
  EXPECT_FALSE(align_search(history, 1000, 5).found);
  // Write index 200: the half runs from 1000 across the ring's end to 199, oldest first.
  history[1000] = kSytNone;
  history[150] = ticks_to_syt(20000);
  history[1500] = ticks_to_syt(21000);
  const Alignment a = align_search(history, 200, 5);
  EXPECT_TRUE(a.found);
  EXPECT_EQ(a.index, 1500u);
  EXPECT_FALSE(align_search(history, 1600, 5).found);  // an index past the ring
  EXPECT_FALSE(align_search({}, 0, 5).found);
}

TEST(ResyncIndex, CyclesBecomeEntriesByRate) {
  struct Case {
    const char* what;
    uint32_t ref_index, ref_cycle, cycle, hz, q;
    uint32_t index;
  };
  const Case cases[] = {
      {"48 kHz, 4 cycles on", 100, 1000, 1004, 48000, 8, 103},
      {"32 kHz, 4 cycles on", 100, 1000, 1004, 32000, 8, 102},
      {"32 kHz, one cycle behind", 100, 1000, 999, 32000, 8, 100},
      {"48 kHz, one cycle behind", 100, 1000, 999, 48000, 8, 100},
      {"48 kHz, 2 cycles on: not the entry due before the window", 100, 1000, 1002, 48000, 8, 102},
      {"32 kHz, 3 cycles on", 100, 1000, 1003, 32000, 8, 102},
      {"192 kHz", 100, 1000, 1004, 192000, 32, 103},
      {"the ring wraps", 1599, 1000, 1004, 48000, 8, 2},
      {"the 8-second circle wraps", 10, 63999, 3, 48000, 8, 13},
      {"behind, wrapping below 0", 0, 1000, 996, 48000, 8, 1597},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(resync_index(c.ref_index, c.ref_cycle, c.cycle, c.hz, c.q, 1600), c.index);
  }
  EXPECT_EQ(resync_index(5, 0, 100, 48000, 8, 0), 0u);
  EXPECT_EQ(resync_index(5, 0, 100, 48000, 0, 1600), 5u);
}

TEST(DriftCorrection, MovesToTheMastersFrameGrid) {
  struct Case {
    int64_t e, sigma, d;
    int64_t correction;
    uint32_t q = 8;
  };
  // A time already on the grid stays: a whole step would move every later block of the stream
  // (two frames a block at 176.4 and 192 kHz) away from the frames it carries.
  const Case cases[] = {
      {1000, 40960, 4096, 24},     {0, 40960, 4096, 0},       {512, 40960, 4096, 0},
      {-1000, 40960, 4096, 488},   {-512, 40960, 4096, 0},    {0, 0, 4096, -1},
      {1, 40960, 100, 100},  // clamped to D
      {1, 40960, 0, 0},
      {4352, 40960, 4096, 0, 16},  {4353, 40960, 4096, 255, 16}, {-4353, 40960, 4096, 1, 16},
  };
  for (const Case& c : cases)
    EXPECT_EQ(drift_correction(c.e, c.sigma, c.d, c.q), c.correction) << c.e << " " << c.d;
  // Whatever the distance, the corrected time lands on the grid (512 ticks at 48 kHz, one block
  // of 256 ticks at 192 kHz), less than one step on.
  for (const auto& [q, step] : {std::pair<uint32_t, int64_t>{8, 512}, {16, 256}}) {
    for (int64_t e = -98'304'000; e <= 98'304'000; e += 1'234'567) {
      const int64_t c = drift_correction(e, 40960, 4096, q);
      ASSERT_GE(c, 0) << e;
      ASSERT_LT(c, step) << e;
      EXPECT_EQ(floor_mod(e + c, step), 0) << e;
    }
  }
}

TEST(AsioAlign, FramesFromTheStartCycle) {
  struct Case {
    const char* what;
    uint32_t start, packet;
    uint16_t syt;
    uint32_t q;
    int64_t d;
    uint32_t buffer, position;
    AsioAlign result;
    uint32_t aligned;
  };
  const Case cases[] = {
      {"2560 ticks after the start", 1000, 1000, 0x8A00, 8, 4096, 512, 0, AsioAlign::Aligned, 5},
      {"wraps the double buffer", 1000, 1000, 0x8A00, 8, 4096, 512, 510, AsioAlign::Aligned, 3},
      {"the next cycle", 1000, 1001, 0x9000, 8, 4096, 512, 0, AsioAlign::Aligned, 6},
      {"an SYT of the next group", 1000, 1000, 0x7000, 8, 4096, 512, 0, AsioAlign::Aligned, 90},
      {"across the 8-second circle", 63999, 0, 0x0400, 8, 4096, 512, 0, AsioAlign::Aligned, 8},
      {"192 kHz", 1000, 1000, 0x8A00, 32, 4096, 2048, 0, AsioAlign::Aligned, 20},
      {"31 cycles late", 1000, 1031, 0x7000, 8, 4096, 4096, 0, AsioAlign::Aligned, 186},
      {"32 cycles late", 1000, 1032, 0x8000, 8, 4096, 4096, 7, AsioAlign::Missed, 7},
      {"SYTs withheld 5 s", 1000, 41000, 0x8A00, 32, 4096, 512, 7, AsioAlign::Missed, 7},
      {"before the start", 1000, 999, 0x7000, 8, 4096, 512, 7, AsioAlign::Missed, 7},
      {"no distance yet", 1000, 1000, 0x8A00, 8, 0, 512, 7, AsioAlign::Wait, 7},
      {"no buffer", 1000, 1000, 0x8A00, 8, 4096, 0, 7, AsioAlign::Wait, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AsioAlignment a = asio_align(c.start, c.packet, c.syt, c.q, c.d, c.buffer, c.position);
    EXPECT_EQ(a.result, c.result);
    EXPECT_EQ(a.position, c.aligned);
    EXPECT_LT(a.position, c.buffer == 0 ? 8u : c.buffer);
  }
}

// The render run's common start: every stream whose packets carry the same frames, their SYTs a
// few ticks apart, holds back the same frames; the start lies beyond the lead, half a frame off
// the first stream's grid, across the 8-second circle too.
TEST(RenderStart, StreamsAFewTicksApartStartOnTheSameFrame) {
  constexpr uint32_t kCircle = format::kTickCircle;
  struct Case {
    const char* name;
    uint32_t rate;
    uint32_t first_tick;  // the SYT of the packet that picks the start
    uint32_t frames;      // per packet
  };
  const Case cases[] = {
      {"48 kHz", 48000, 1000, 8},
      {"44.1 kHz", 44100, 5'000'000, 8},
      {"192 kHz", 192000, 77, 32},
      {"across the circle", 48000, kCircle - 3000, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t lead = 28 * kCycle;
    const uint32_t start = render_start_tick(c.first_tick, lead, c.rate);
    const int64_t ahead = format::ticks_diff(start, c.first_tick);
    EXPECT_GE(ahead, lead);
    EXPECT_LT(ahead, lead + 2 * int64_t(format::kTicksPerSecond) / c.rate);
    const auto tick_of = [&](int64_t frame) {
      return uint32_t(floor_mod(int64_t(c.first_tick) +
                                    format::div_round(frame * format::kTicksPerSecond, c.rate),
                                kCircle));
    };
    // Every packet from well before the start to well after it, for streams -3 .. +3 ticks off.
    for (int64_t first = 0; first < 400; first += c.frames) {
      const uint32_t want = frames_before_start(start, tick_of(first), c.frames, c.rate);
      for (int64_t off = -3; off <= 3; ++off) {
        const uint32_t tick = uint32_t(floor_mod(int64_t(tick_of(first)) + off, kCircle));
        ASSERT_EQ(frames_before_start(start, tick, c.frames, c.rate), want) << first << " " << off;
      }
      // The frames held back are exactly those before the start.
      for (uint32_t f = 0; f < c.frames; ++f)
        ASSERT_EQ(format::ticks_diff(tick_of(first + f), start) < 0, f < want) << first + f;
    }
  }
}

}  // namespace
}  // namespace orvane::engine
