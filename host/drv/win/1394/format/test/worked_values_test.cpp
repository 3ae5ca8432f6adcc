// The worked values every engine relies on, one row per call.
#include <gtest/gtest.h>

#include "orvane/format/format.h"

namespace orvane::format {
namespace {

// Only one order of arguments compiles.
template <class A, class B>
concept FramesCall = requires(A a, B b) {
  // The concept holds only when cycles_to_frames accepts Cycles then SampleRate; the asserts below
  // prove that swapped or plain integer arguments fail to compile instead of converting.
  cycles_to_frames(a, b);
};
static_assert(FramesCall<Cycles, SampleRate>);
static_assert(!FramesCall<SampleRate, Cycles>);
static_assert(!FramesCall<int, int>);

// Builds a packed cycle from whole seconds and a cycle within the second by counting total cycles.
constexpr PackedCycle at(uint32_t seconds, uint32_t cycle) {
  return packed_cycle(seconds * kCyclesPerSecond + cycle);
}

TEST(FormatWorkedValues, Table) {
  struct Row {
    const char* call;
    int64_t got;
    int64_t want;
  };
  // Equal SYTs give 49152, not 0; ticks_diff(a, b) is a − b taken the short way round the circle,
  // and a half-circle difference is not folded to one sign; SYT 0x8A00 at cycle 1000 stays in that
  // cycle, 8 being 1000 mod 16, with offset 0xA00 = 2560; div_round sends halves away from zero;
  // 14 cycles at 44100 Hz are 44100 × 14 / 8000 = 77.175, so 77 frames; start_cycle_time lands
  // 15990 cycles later, wrapping second 127 round to 1.
  const Row rows[] = {
      {"syt_diff(0x1234, 0x1234)", syt_diff(0x1234, 0x1234), 49152},
      {"syt_diff(0x0000, 0xF000)", syt_diff(0x0000, 0xF000), 3072},
      {"ticks_diff(10, circle - 10)", ticks_diff(10, kTickCircle - 10), 20},
      {"ticks_diff(circle - 10, 10)", ticks_diff(kTickCircle - 10, 10), -20},
      {"ticks_diff(0, half)", ticks_diff(0, 0x5DC0000), 98304000},
      {"ticks_diff(half, 0)", ticks_diff(0x5DC0000, 0), -98304000},
      {"syt_to_cycle_time(s0 c7999, 0x0000)", syt_to_cycle_time(at(0, 7999), 0x0000),
       make_cycle_time(1, 0, 0)},
      {"syt_to_cycle_time(s7 c7999, 0x0000)", syt_to_cycle_time(at(7, 7999), 0x0000),
       make_cycle_time(0, 0, 0)},
      {"syt_to_cycle_time(s0 c1000, 0x8A00)", syt_to_cycle_time(at(0, 1000), 0x8A00),
       make_cycle_time(0, 1000, 2560)},
      {"div_round(-3, 2)", div_round(-3, 2), -2},
      {"div_round(3, 2)", div_round(3, 2), 2},
      {"div_round(-5, 2)", div_round(-5, 2), -3},
      {"div_round(20480, 4096)", div_round(20480, 4096), 5},
      {"cycles_to_frames(14, 44100)", cycles_to_frames(Cycles{14}, SampleRate{44100}), 77},
      {"start_cycle_time(s127 c7995 o100)", start_cycle_time(make_cycle_time(127, 7995, 100)),
       make_cycle_time(1, 7985, 100)},
      {"rate_sfc(44100)", rate_sfc(44100), 1},
      {"syt_interval(44100)", syt_interval(44100), 8},
      {"blocks_per_cycle(44100)", blocks_per_cycle(44100), 6},
      {"ticks_per_block(44100)", ticks_per_block(44100), 557},
      {"rate_sfc(192000)", rate_sfc(192000), 4},
      {"syt_interval(192000)", syt_interval(192000), 32},
      {"blocks_per_cycle(192000)", blocks_per_cycle(192000), 24},
      {"ticks_per_block(192000)", ticks_per_block(192000), 256},
      {"rate_sfc(22050)", rate_sfc(22050), 6},
      {"syt_interval(22050)", syt_interval(22050), 0},
      {"syt_interval_ceil(22050)", syt_interval_ceil(22050), 3},
      {"ticks_per_block(22050)", ticks_per_block(22050), 512},
      {"rate_sfc_checked(176400)", rate_sfc_checked(176400), 5},
      {"rate_sfc_checked(22050)", rate_sfc_checked(22050), 7},
      {"sfc_to_hz(5)", sfc_to_hz(5), 1},
      {"speed_code(8)", speed_code(8), 0},
      {"bounded_length(\"abc\", 2)", int64_t(bounded_length("abc", 2)), 3},
  };
  // Each row carries the text of its call, so a failure names the call that disagreed.
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.call;
}

}  // namespace
}  // namespace orvane::format
