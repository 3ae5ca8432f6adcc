// The per-packet timing arithmetic of the engines: which SYT a talk packet carries, where the
// replay starts after a resync, the drift correction and the ASIO buffer alignment. Pure and
// int64 throughout: every value here comes from device packets or from a history a device fills.
#pragma once

#include <cstdint>
#include <span>

#include "orvane/format/cycle_time.h"
#include "orvane/format/frame_arithmetic.h"

namespace orvane::engine {

// a mod m in 0 .. m - 1 for any sign of a; m > 0. C++ % keeps the sign of a, which would put a
// cycle start after its SYT or an index before its ring.
constexpr int64_t floor_mod(int64_t a, int64_t m) {
  const int64_t r = a % m;
  return r < 0 ? r + m : r;
}
// a / m rounded towards minus infinity; m > 0.
constexpr int64_t floor_div(int64_t a, int64_t m) {
  return (a - floor_mod(a, m)) / m;
}

inline constexpr int64_t kSytCircle = format::kSytCircle;            // 0xC000 ticks
inline constexpr int64_t kWindowTicks = format::syt_window_ticks();  // 6144: the latest SYT
inline constexpr int64_t kWindowEarliest = 0x800;  // an SYT sooner after its cycle start is a fault
inline constexpr int64_t kLateDistance = 0x6000;   // half the circle: the entry is already due

enum class Timing : uint8_t {
  NoSyt,  // the history entry has no time: SYT 0xFFFF, the previous count, the index stays
  Early,  // more than the window ahead of this cycle: an empty packet, the index stays
  Data,   // sent with `syt` and the entry's block count; the index advances
  Late,   // already due: the entry is skipped (the index advances), never sent
};

struct TimingDecision {
  Timing kind = Timing::NoSyt;
  uint16_t syt = format::kSytNone;
  uint32_t distance = 0;      // (t - S) mod 0xC000 for a timed entry
  bool window_fault = false;  // Data sent, but sooner than 0x800 after S: count it and resync
};

// One packet's timing from the SYT history entry at the read index. `offset` is the system SYT
// offset (<= 0), `correction` the stream's drift correction (0 .. D), `cycle_start` S = c16 x 3072.
constexpr TimingDecision timing_decision(uint16_t entry, int64_t offset, int64_t correction,
                                         int64_t cycle_start) {
  TimingDecision r;
  if (entry == format::kSytNone) return r;
  const int64_t t = floor_mod(int64_t(format::syt_to_ticks(entry)) + offset + correction, kSytCircle);
  const int64_t d = floor_mod(t - cycle_start, kSytCircle);
  r.distance = uint32_t(d);
  if (d >= kLateDistance) {
    r.kind = Timing::Late;
  } else if (d > kWindowTicks) {
    r.kind = Timing::Early;
  } else {
    r.kind = Timing::Data;
    r.syt = format::ticks_to_syt(int32_t(t));
    // The upper bound (0x2400) lies beyond the window and cannot be reached.
    r.window_fault = d < kWindowEarliest;
  }
  return r;
}

// ---- alignment of talk stream 0 on the history --------------------------------------------------
struct Alignment {
  bool found = false;
  uint32_t index = 0;  // the new read index
  int64_t offset = 0;  // the new system SYT offset, <= 0
};

// Searches the older half of the history, from (write - capacity / 2) up to the write index, for
// the first timed entry whose tick value lies two to three cycles after c16 (half a cycle early),
// and the offset that brings it to 2560 ticks after the cycle start. `syts` is the whole ring.
Alignment align_search(std::span<const uint16_t> syts, uint32_t write_index, uint32_t c16);

// The offset that sends an entry with tick value f at S + 2560.
constexpr int64_t align_offset(int64_t f, int64_t cycle_start) {
  int64_t offset = 0;
  if (f > cycle_start) offset = cycle_start - f + 2560;
  if (f < cycle_start) offset = cycle_start - f - 0xB600;
  return offset > 0 ? 0 : offset;
}

// ---- resync of the other streams from the reference ---------------------------------------------
// The read index for cycle count `cycle` (0 .. 63999) from talk stream 0's reference. The history
// holds one entry per SYT interval of the master, not one per cycle: the cycles are converted to
// entries by the rate, rounding up. The reference entry lies at the early edge of its cycle's
// window, so the entry rounded up lies at or after that edge in the new cycle: rounding down would
// pick an entry already due, sent too soon after its cycle start (an SYT window fault that makes
// every stream resync again). A capacity or interval of 0 gives the reference itself.
constexpr uint32_t resync_index(uint32_t reference_index, uint32_t reference_cycle, uint32_t cycle,
                                uint32_t rate_hz, uint32_t syt_interval, uint32_t capacity) {
  if (capacity == 0) return 0;
  if (syt_interval == 0) return reference_index % capacity;
  const int64_t circle = format::kCycleCircle;
  int64_t cycles = floor_mod(int64_t(cycle) - int64_t(reference_cycle), circle);
  if (cycles >= circle / 2) cycles -= circle;  // within +-32000 cycles
  const int64_t entries =
      -floor_div(-cycles * int64_t(rate_hz), int64_t(format::kCyclesPerSecond) * syt_interval);
  return uint32_t(floor_mod(int64_t(reference_index) + entries, capacity));
}

// ---- drift correction ---------------------------------------------------------------------------
// The ticks added to every later SYT of a stream so that its frames land on the master's frame
// grid: e = ticks from the last master SYT to this packet's SYT, sigma the sum of the last 10
// SYT-to-SYT distances (10 x q frames), q the frames per SYT, D the last distance. The grid step
// is sigma / (10 q); e >= 0 moves forward to the next grid point, e < 0 by |e| mod step (the
// mirror; subtracting |e| x q / D would mix ticks and frames). Clamped to 0 .. D. Returns -1
// when there is nothing to measure (sigma 0).
constexpr int64_t drift_correction(int64_t e, int64_t sigma, int64_t last_distance, uint32_t q) {
  if (sigma <= 0) return -1;
  const int64_t q10 = int64_t(q == 0 ? 8 : q) * 10;
  const int64_t magnitude = e < 0 ? -e : e;
  const int64_t rest = floor_mod(magnitude * q10, sigma);
  const int64_t correction = rest == 0 ? 0 : e < 0 ? rest / q10 : (sigma - rest) / q10;
  const int64_t bound = last_distance > 0 ? last_distance : 0;
  return correction < 0 ? 0 : correction > bound ? bound : correction;
}

// ---- ASIO buffer alignment ----------------------------------------------------------------------
inline constexpr int64_t kAlignWithinTicks = 32 * int64_t(format::kTicksPerCycle);

enum class AsioAlign : uint8_t {
  Aligned,  // `position` holds the aligned position; the marker goes to idle
  Wait,     // nothing to align with yet (D or the buffer length 0): the marker stays armed
  Missed,   // the SYT lies before the start or more than 32 cycles after it: the marker is
            // cleared and the position left alone
};

struct AsioAlignment {
  AsioAlign result = AsioAlign::Wait;
  uint32_t position = 0;
};

// The buffer position of a client started at cycle count `start_cycle` (0 .. 63999) once a packet
// of cycle count `packet_cycle` carries `syt`: the frames between the start cycle's beginning and
// the SYT, at `syt_interval` frames per `last_distance` ticks, added to `position` modulo the
// double-buffer length `buffer_frames`.
constexpr AsioAlignment asio_align(uint32_t start_cycle, uint32_t packet_cycle, uint16_t syt,
                                   uint32_t syt_interval, int64_t last_distance,
                                   uint32_t buffer_frames, uint32_t position) {
  AsioAlignment r;
  r.position = position;
  if (last_distance <= 0 || buffer_frames == 0) return r;
  const format::PackedCycle start = format::packed_cycle(start_cycle % format::kCycleCircle);
  const format::PackedCycle packet = format::packed_cycle(packet_cycle % format::kCycleCircle);
  const uint32_t start_time =
      format::syt_to_cycle_time(start, uint16_t((start.raw & 0xF) << 12));
  const uint32_t syt_time = format::syt_to_cycle_time(packet, syt);
  const int64_t delta = format::ticks_diff(format::cycle_time_to_ticks(syt_time),
                                           format::cycle_time_to_ticks(start_time));
  if (delta < 0 || delta >= kAlignWithinTicks) {
    r.result = AsioAlign::Missed;
    return r;
  }
  const int64_t frames = format::div_round(int64_t(syt_interval) * delta, last_distance);
  r.result = AsioAlign::Aligned;
  r.position = uint32_t(floor_mod(frames + int64_t(position), buffer_frames));
  return r;
}

// ---- the common start of the render frames ---------------------------------------------------
// Every talk stream starts a render run's frames at one instant, so that the channels a client
// spreads over several devices stay sample-aligned. The first stream to meet the run picks the
// instant: `lead_ticks` or more after its packet's SYT tick (8-second circle), on a frame of its
// own grid plus half a frame, so that streams whose SYTs stray a few ticks from that grid still
// pick the same frame.
constexpr uint32_t render_start_tick(uint32_t syt_tick, int64_t lead_ticks, uint32_t rate_hz) {
  const int64_t frames = -floor_div(-lead_ticks * rate_hz, format::kTicksPerSecond);
  const int64_t at = int64_t(syt_tick) + format::div_round(frames * format::kTicksPerSecond, rate_hz) +
                     format::kTicksPerSecond / (2 * int64_t(rate_hz));
  return uint32_t(floor_mod(at, format::kTickCircle));
}

// The frames of a packet (first frame at `syt_tick`, `frames` frames) that play before the run's
// start tick, and so go out without render data: all of them when the start lies beyond the
// packet, 0 when it lies before the packet's first frame (a stream that comes late starts at once).
constexpr uint32_t frames_before_start(uint32_t start_tick, uint32_t syt_tick, uint32_t frames,
                                       uint32_t rate_hz) {
  const int64_t ticks = format::ticks_diff(start_tick, syt_tick);
  if (ticks <= 0) return 0;
  const int64_t before = -floor_div(-ticks * rate_hz, format::kTicksPerSecond);
  return before >= int64_t(frames) ? frames : uint32_t(before);
}

}  // namespace orvane::engine
