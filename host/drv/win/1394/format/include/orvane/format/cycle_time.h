// Bus cycle times, SYTs and 24.576 MHz ticks. Three circles meet here: the cycle-time register
// (seconds mod 128), the 8 seconds that packed cycles and receive stamps reach, and the 16 cycles
// that an SYT can name. Everything is constexpr and division-free except by constants.
#pragma once

#include <cstdint>

namespace orvane::format {

inline constexpr uint32_t kTicksPerCycle = 3072;
inline constexpr uint32_t kCyclesPerSecond = 8000;
inline constexpr uint32_t kTicksPerSecond = kTicksPerCycle * kCyclesPerSecond;  // 24.576 MHz
inline constexpr uint32_t kCycleTimeSeconds = 128;  // the seconds field wraps here
inline constexpr uint32_t kPackedSeconds = 8;       // packed cycles and stamps keep seconds mod 8
inline constexpr uint32_t kCycleCircle = kPackedSeconds * kCyclesPerSecond;  // 64000 cycles
inline constexpr uint32_t kTickCircle = kPackedSeconds * kTicksPerSecond;    // 0xBB80000 ticks
inline constexpr uint32_t kSytCycles = 16;                           // an SYT names 4 cycle bits
inline constexpr uint32_t kSytCircle = kSytCycles * kTicksPerCycle;  // 0xC000 ticks
inline constexpr uint16_t kSytNone = 0xFFFF;  // a packet without time information
static_assert(kTickCircle == 0xBB80000 && kSytCircle == 0xC000);

// ---- the 32-bit cycle time: seconds 31-25, cycle 24-12, offset 11-0 ----------------------------
struct CycleTimeFields {
  uint32_t seconds;  // 0..127
  uint32_t cycle;    // 0..7999
  uint32_t offset;   // 0..3071 ticks
};
constexpr CycleTimeFields cycle_time_fields(uint32_t cycle_time) {
  return {cycle_time >> 25, cycle_time >> 12 & 0x1FFF, cycle_time & 0xFFF};
}
constexpr uint32_t make_cycle_time(uint32_t seconds, uint32_t cycle, uint32_t offset) {
  return (seconds & 0x7F) << 25 | (cycle & 0x1FFF) << 12 | (offset & 0xFFF);
}

// Ticks within the 8-second circle, 0 .. kTickCircle - 1. The seconds are taken mod 8 here, so a
// raw register value gives the same answer as one already reduced.
constexpr uint32_t cycle_time_to_ticks(uint32_t cycle_time) {
  const CycleTimeFields f = cycle_time_fields(cycle_time);
  return ((f.seconds % kPackedSeconds) * kCyclesPerSecond + f.cycle) * kTicksPerCycle + f.offset;
}

// The shortest signed way from b to a around the 8-second circle. Exactly half way round the
// result takes the sign opposite to a - b. Both values must lie on the circle.
constexpr int32_t ticks_diff(uint32_t a, uint32_t b) {
  const int64_t direct = int64_t(a) - int64_t(b);
  const int64_t distance = direct < 0 ? -direct : direct;
  const int64_t around = int64_t(kTickCircle) - distance;
  if (distance < around) return int32_t(direct);
  return int32_t(direct > 0 ? -around : around);
}

// ---- packed cycles: seconds mod 8 in bits 15-13, cycle in 12-0 ---------------------------------
// A type of its own so that a packed cycle and an SYT (both 16 bits) cannot trade places.
struct PackedCycle {
  uint16_t raw;
  constexpr uint32_t seconds() const { return raw >> 13; }
  constexpr uint32_t cycle() const { return raw & 0x1FFFu; }
  friend constexpr bool operator==(PackedCycle, PackedCycle) = default;
};
// From a cycle count 0 .. 63999 (8 seconds of cycles).
constexpr PackedCycle packed_cycle(uint32_t count) {
  return PackedCycle{uint16_t((count / kCyclesPerSecond) << 13 | count % kCyclesPerSecond)};
}
constexpr uint32_t cycle_count(PackedCycle p) {
  return p.seconds() * kCyclesPerSecond + p.cycle();
}
// The receive stamp the platform writes ahead of each packet already is a packed cycle.
constexpr PackedCycle stamp_packed_cycle(uint32_t stamp) {
  return PackedCycle{uint16_t(stamp)};
}
constexpr PackedCycle cycle_time_packed(uint32_t cycle_time) {
  const CycleTimeFields f = cycle_time_fields(cycle_time);
  return PackedCycle{uint16_t((f.seconds % kPackedSeconds) << 13 | f.cycle)};
}

// ---- SYT: the low four bits of a cycle in 15-12, a tick offset in 11-0 -------------------------
// The tick an SYT names within its window of 16 cycles.
constexpr uint32_t syt_to_ticks(uint16_t syt) {
  return uint32_t(syt >> 12) * kTicksPerCycle + (syt & 0xFFFu);
}
// The start of a cycle within the 16-cycle window.
constexpr uint32_t cycle_start_ticks(uint32_t cycle) {
  return (cycle % kSytCycles) * kTicksPerCycle;
}

// (t - start) mod 16 cycles, never negative: how far t lies after the start of a cycle.
constexpr uint32_t syt_window_distance(int32_t t, int32_t start) {
  const int64_t d = (int64_t(t) - start) % int64_t(kSytCircle);
  return uint32_t(d < 0 ? d + kSytCircle : d);
}
// The SYT of tick t of the 16-cycle window; t is reduced onto the window first.
constexpr uint16_t ticks_to_syt(int32_t t) {
  const uint32_t r = syt_window_distance(t, 0);
  return uint16_t((r / kTicksPerCycle) << 12 | r % kTicksPerCycle);
}

// Ticks from SYT b forward to SYT a. Equal SYTs are a full window apart (0xC000), never 0.
constexpr uint32_t syt_diff(uint16_t a, uint16_t b) {
  const uint32_t ta = syt_to_ticks(a);
  const uint32_t tb = syt_to_ticks(b);
  return ta > tb ? ta - tb : ta + kSytCircle - tb;
}

// The full cycle time (seconds mod 8) an SYT names at or after the group of 16 cycles that holds
// the packed cycle p: an SYT whose cycle nibble lies below p's belongs to the next group.
constexpr uint32_t syt_to_cycle_time(PackedCycle p, uint16_t syt) {
  const uint32_t n = uint32_t(syt >> 12);
  const uint32_t k = p.raw & 0xFu;
  if (n >= k) return (uint32_t(p.raw & ~0xFu) << 12 | syt) & 0x0FFF'FFFF;
  uint32_t cycle = ((p.raw & 0x1FF0u) + kSytCycles) | n;
  uint32_t seconds = p.seconds();
  if (cycle >= kCyclesPerSecond) {
    cycle -= kCyclesPerSecond;
    seconds += 1;
  }
  return ((seconds % kPackedSeconds) << 13 | cycle) << 12 | (syt & 0xFFFu);
}

// The furthest a packet's SYT may lie after the start of the packet's own cycle: two cycles.
constexpr uint32_t syt_window_ticks() {
  return 2 * kTicksPerCycle;
}

// The common start cycle of the streams: two seconds after `cycle_time`, on the cycle one past the
// last multiple of 16 not above the current one, offset kept.
constexpr uint32_t start_cycle_time(uint32_t cycle_time) {
  const CycleTimeFields f = cycle_time_fields(cycle_time);
  return make_cycle_time((f.seconds + 2) % kCycleTimeSeconds, (f.cycle & ~0xFu) | 1, f.offset);
}

}  // namespace orvane::format
