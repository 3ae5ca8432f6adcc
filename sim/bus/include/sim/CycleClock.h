// The bus cycle clock: 24.576 MHz ticks, 3072 ticks per cycle, 8000 cycles per second, counted
// from the machine's interrupt time so it never drifts from the one clock.
#pragma once

#include <cstdint>

namespace sim {

inline constexpr uint64_t kTicksPerSecond = 24'576'000;
inline constexpr uint32_t kTicksPerCycle = 3072;
inline constexpr uint32_t kCyclesPerSecond = 8000;

// Ticks elapsed after `interrupt_time` (100 ns units). Exact: 24.576 MHz = 2.4576 ticks per unit.
constexpr uint64_t ticks_from_interrupt_time(int64_t interrupt_time) {
  return uint64_t(interrupt_time) * 24576 / 10000;
}

// The 32-bit cycle time register for a running tick count: seconds mod 128 in bits 31-25, cycle
// in bits 24-12, offset in bits 11-0.
constexpr uint32_t cycle_time_register(uint64_t ticks) {
  const uint64_t cycles = ticks / kTicksPerCycle;
  const uint32_t offset = uint32_t(ticks % kTicksPerCycle);
  const uint32_t cycle = uint32_t(cycles % kCyclesPerSecond);
  const uint32_t seconds = uint32_t(cycles / kCyclesPerSecond % 128);
  return seconds << 25 | cycle << 12 | offset;
}

static_assert(cycle_time_register(kTicksPerSecond * 129 + 3 * kTicksPerCycle + 5) ==
              (1u << 25 | 3u << 12 | 5u));

}  // namespace sim
