// Performance-counter ticks in 100 ns units, without overflow: the plain product ticks x 10^7
// outgrows 64 bits once ticks pass 1.8e12 (days at 3.58 MHz, minutes with a GHz counter).
#pragma once

#include <cstdint>

namespace kova {

inline constexpr uint64_t kHundredNsPerSecond = 10'000'000;

// `hz` 0 counts as 1.
constexpr uint64_t ticks_to_100ns(uint64_t ticks, uint64_t hz) {
  if (hz == 0) hz = 1;
  return ticks / hz * kHundredNsPerSecond + ticks % hz * kHundredNsPerSecond / hz;
}

}  // namespace kova
