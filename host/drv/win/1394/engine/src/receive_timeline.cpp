#include "orvane/engine/receive_timeline.h"

#include "orvane/engine/timing.h"

namespace orvane::engine {

namespace {

// The frames from the last timed packet's first frame to this one's, less the last packet's own.
int64_t frames_by_time(const ReceiveTimeline& t, uint32_t rate_hz, uint32_t tick) {
  const int64_t ticks = format::ticks_diff(tick, t.last_tick);
  const int64_t elapsed = t.rate_ticks != 0
                              ? format::div_round(ticks * int64_t(t.rate_frames), t.rate_ticks)
                              : format::div_round(ticks * rate_hz, format::kTicksPerSecond);
  return elapsed - int64_t(t.last_frames);
}

// A timed data packet on an unbroken stream: the baseline moves on once it spans a second.
void measure_rate(ReceiveTimeline& t, uint32_t tick) {
  if (t.based) {
    const int64_t ticks = format::ticks_diff(tick, t.base_tick);
    if (ticks > 0 && ticks < int64_t(format::kTicksPerSecond)) return;
    if (ticks > 0 && t.frames > t.base_frames) {
      t.rate_ticks = uint32_t(ticks);
      t.rate_frames = t.frames - t.base_frames;
    }
  }
  t.based = true;
  t.base_tick = tick;
  t.base_frames = t.frames;
}

}  // namespace

uint32_t timeline_take(ReceiveTimeline& t, uint32_t rate_hz, uint32_t arrival_cycle,
                       bool syt_timed, uint32_t syt_cycle_time, uint32_t frames, bool dbc_broken,
                       uint32_t dbc_frames) {
  const uint32_t quiet =
      uint32_t(floor_mod(int64_t(arrival_cycle) - int64_t(t.last_cycle), format::kCycleCircle));
  const bool long_quiet = t.arrived && quiet > kDbcSpanCycles;
  // Arrivals that went back (or seconds of quiet): no measure across it, a stream begins anew.
  if (long_quiet && quiet > format::kCycleCircle / 2) t.timed = false;
  t.arrived = true;
  t.last_cycle = arrival_cycle;
  if (long_quiet || dbc_broken) {
    if (!t.gap) {
      t.gap = true;
      t.gap_counted = true;
      t.gap_frames = 0;
    }
    if (long_quiet || dbc_frames == 0)
      t.gap_counted = false;
    else
      t.gap_frames += dbc_frames;
  }
  if (frames == 0) return 0;  // an empty packet: no frame to place yet

  const uint32_t tick = format::cycle_time_to_ticks(syt_cycle_time);
  uint32_t fill = 0;
  if (t.gap) {
    if (t.gap_counted) {
      fill = t.gap_frames;
    } else if (syt_timed && t.timed) {
      const int64_t by_time = frames_by_time(t, rate_hz, tick);
      if (by_time > 0 && by_time <= int64_t(kGapSecondsMax) * rate_hz) fill = uint32_t(by_time);
    }
    t.gap = false;
    t.based = false;  // a fresh baseline from the far side of the gap
  }
  t.frames += fill;
  if (syt_timed) {
    measure_rate(t, tick);
    t.last_tick = tick;
    t.last_frames = frames;
  }
  t.timed = syt_timed;
  t.frames += frames;
  return fill;
}

}  // namespace orvane::engine
