// Rounded division and the cycles-to-frames conversion the latency reports use.
#pragma once

#include <cstdint>

#include "orvane/format/cycle_time.h"

namespace orvane::format {

// a / b rounded to nearest, halves away from zero; b > 0.
constexpr int64_t div_round(int64_t a, int64_t b) {
  const int64_t half = b / 2;
  return a >= 0 ? (a + half) / b : (a - half) / b;
}

// A count of bus cycles and a sample rate. Explicit, so that cycles_to_frames accepts its two
// numbers only in one order: a swapped call does not compile.
struct Cycles {
  explicit constexpr Cycles(int64_t n) : count(n) {}
  int64_t count;
};
struct SampleRate {
  explicit constexpr SampleRate(uint32_t rate_hz) : hz(rate_hz) {}
  uint32_t hz;
};

// Sample frames that pass in `cycles` bus cycles at `rate`, rounded to nearest.
constexpr int64_t cycles_to_frames(Cycles cycles, SampleRate rate) {
  return div_round(cycles.count * int64_t(rate.hz), kCyclesPerSecond);
}

}  // namespace orvane::format
