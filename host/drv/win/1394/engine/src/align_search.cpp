#include "orvane/engine/timing.h"

namespace orvane::engine {

Alignment align_search(std::span<const uint16_t> syts, uint32_t write_index, uint32_t c16) {
  Alignment r;
  const uint32_t capacity = uint32_t(syts.size());
  if (capacity == 0 || write_index >= capacity) return r;
  // Compared as unsigned: when (c16 + 2) & 0xF is 0, lo wraps above every tick value and only
  // the part of the window after the circle's start matches.
  const uint32_t lo = ((c16 + 2) & 0xF) * format::kTicksPerCycle - 1536;
  const uint32_t hi = ((c16 + 3) & 0xF) * format::kTicksPerCycle - 1536;
  uint32_t i = uint32_t(floor_mod(int64_t(write_index) - capacity / 2, capacity));
  for (; i != write_index; i = i + 1 == capacity ? 0 : i + 1) {
    const uint16_t syt = syts[i];
    if (syt == format::kSytNone) continue;
    const uint32_t f = format::syt_to_ticks(syt);
    const bool inside = lo <= hi ? (f >= lo && f <= hi) : (f >= lo || f <= hi);
    if (!inside) continue;
    r.found = true;
    r.index = i;
    r.offset = align_offset(f, int64_t(c16 & 0xF) * format::kTicksPerCycle);
    return r;
  }
  return r;
}

}  // namespace orvane::engine
