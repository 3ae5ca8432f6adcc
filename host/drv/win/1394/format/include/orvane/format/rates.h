// The per-rate tables of the isochronous streams. Every lookup is a switch over the seven rates the
// devices run at, so the engines never divide by a rate.
#pragma once

#include <cstdint>

#include "kova/registers.h"

namespace orvane::format {

struct RateRow {
  uint32_t hz;
  uint8_t sfc;               // the FDF sent: above 96 kHz the SFC of half the rate
  uint8_t syt_interval;      // sample frames per SYT
  uint8_t blocks_per_cycle;  // nominal sample frames per bus cycle
  uint16_t ticks_per_block;  // 24.576 MHz ticks per sample frame, truncated
};

// Indexed by the rate index (kVESK_KOVA_RATE_32K .. kVESK_KOVA_RATE_192K).
inline constexpr RateRow kRateTable[kVESK_KOVA_RATE_COUNT] = {
    // Hz, SFC, SYT interval, blocks per cycle, ticks per block
    {32000, 0, 8, 4, 768},     // kVESK_KOVA_RATE_32K
    {44100, 1, 8, 6, 557},     // kVESK_KOVA_RATE_44K1
    {48000, 2, 8, 6, 512},     // kVESK_KOVA_RATE_48K
    {88200, 3, 16, 12, 278},   // kVESK_KOVA_RATE_88K2
    {96000, 4, 16, 12, 256},   // kVESK_KOVA_RATE_96K
    {176400, 3, 32, 24, 278},  // kVESK_KOVA_RATE_176K4: SFC of 88.2 kHz, double blocks
    {192000, 4, 32, 24, 256},  // kVESK_KOVA_RATE_192K: SFC of 96 kHz, double blocks
};

inline constexpr uint32_t kRateIndexUnknown = 7;  // rate_sfc_checked of any other rate
inline constexpr uint32_t kRateHzUnknown = 1;     // Hz of an index or SFC that names no rate
inline constexpr uint8_t kSfcUnknown = 6;
inline constexpr uint32_t kTicksPerBlockUnknown = 512;
inline constexpr uint32_t kHighRateFloorHz = 96000;  // above it a wire block holds two frames

// The rate index 0..6 of a rate, 7 for any other rate. Not the wire SFC: clients validate a
// requested rate with it and test the result against the rate capability mask.
constexpr uint32_t rate_sfc_checked(uint32_t hz) {
  switch (hz) {
    case 32000:
      return kVESK_KOVA_RATE_32K;
    case 44100:
      return kVESK_KOVA_RATE_44K1;
    case 48000:
      return kVESK_KOVA_RATE_48K;
    case 88200:
      return kVESK_KOVA_RATE_88K2;
    case 96000:
      return kVESK_KOVA_RATE_96K;
    case 176400:
      return kVESK_KOVA_RATE_176K4;
    case 192000:
      return kVESK_KOVA_RATE_192K;
    default:
      return kRateIndexUnknown;
  }
}

namespace detail {
constexpr const RateRow* rate_row(uint32_t hz) {
  const uint32_t index = rate_sfc_checked(hz);
  return index < kVESK_KOVA_RATE_COUNT ? &kRateTable[index] : nullptr;
}
// Sample frames per cycle, rounded up, for a rate outside the table.
constexpr uint32_t frames_per_cycle_ceil(uint32_t hz) {
  return hz / 8000 + (hz % 8000 != 0);
}
}  // namespace detail

// Sample frames per SYT; 0 for a rate outside the table.
constexpr uint32_t syt_interval(uint32_t hz) {
  const RateRow* row = detail::rate_row(hz);
  return row ? row->syt_interval : 0;
}
// As syt_interval, but sizes buffers for any rate: an unknown rate gives ceiling(Hz / 8000).
constexpr uint32_t syt_interval_ceil(uint32_t hz) {
  const RateRow* row = detail::rate_row(hz);
  return row ? row->syt_interval : detail::frames_per_cycle_ceil(hz);
}
constexpr uint32_t blocks_per_cycle(uint32_t hz) {
  const RateRow* row = detail::rate_row(hz);
  return row ? row->blocks_per_cycle : detail::frames_per_cycle_ceil(hz);
}
constexpr uint32_t ticks_per_block(uint32_t hz) {
  const RateRow* row = detail::rate_row(hz);
  return row ? row->ticks_per_block : kTicksPerBlockUnknown;
}
// The SFC the host puts in its FDF byte.
constexpr uint8_t rate_sfc(uint32_t hz) {
  const RateRow* row = detail::rate_row(hz);
  return row ? row->sfc : kSfcUnknown;
}
// The rate a received FDF names, from its low three bits; 1 when they name none. Only recorded:
// at 176.4 and 192 kHz devices send the SFC of half the rate, so this reads half the rate too.
constexpr uint32_t sfc_to_hz(uint32_t fdf) {
  const uint32_t sfc = fdf & 7;
  return sfc <= kVESK_KOVA_RATE_96K ? kRateTable[sfc].hz : kRateHzUnknown;
}
constexpr uint32_t rate_index_to_hz(uint32_t index) {
  return index < kVESK_KOVA_RATE_COUNT ? kRateTable[index].hz : kRateHzUnknown;
}
// Sample frames per wire data block: two above 96 kHz (double blocks), else one.
constexpr uint32_t frames_per_wire_block(uint32_t hz) {
  return hz > kHighRateFloorHz ? 2 : 1;
}
// Ticks between two SYTs at the nominal rate: one SYT interval of wire blocks (8 when the rate has
// none). Where nothing was measured yet it stands in for the measured distance, and is never 0.
constexpr uint32_t nominal_syt_distance(uint32_t hz) {
  const uint32_t q = syt_interval(hz) / frames_per_wire_block(hz);
  return (q == 0 ? 8 : q) * ticks_per_block(hz);
}

// The table and the shared rate list must name the same rates in the same order.
constexpr bool rate_table_matches_shared_list() {
  for (uint32_t i = 0; i < kVESK_KOVA_RATE_COUNT; ++i)
    if (kRateTable[i].hz != kVESK_KOVA_RATE_HZ[i] || rate_sfc_checked(kRateTable[i].hz) != i)
      return false;
  return true;
}
static_assert(rate_table_matches_shared_list());

}  // namespace orvane::format
