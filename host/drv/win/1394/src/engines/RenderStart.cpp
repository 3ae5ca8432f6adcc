/*
 * Computes when each talk stream starts a render run, against one start tick shared by all of
 * them. The first stream to exchange the -1 in `render_start` sets that tick, and every other
 * stream reads it. A stream counts as started once its `render_epoch` matches the system's.
 * `render_start_reset` clears the claim and bumps the epoch, so every stream works its start out
 * again.
 */
#include "RenderStart.h"

#include "SharedWord.h"
#include "orvane/engine/timing.h"

namespace orvane {

namespace fmt = orvane::format;

void render_start_reset(SystemObject& sys) {
  InterlockedExchange(&sys.render_start, -1);
  InterlockedIncrement(&sys.render_epoch);
}

ULONG render_start_frames(SystemObject& sys, IsochStream& s, ULONG cycle, USHORT syt, ULONG frames,
                          ULONG lead_cycles) {
  const LONG epoch = shared_load(sys.render_epoch);
  // Already started in this run, so no frames are held back.
  if (s.render_epoch == epoch) return 0;
  s.render_behind = 0;  // what an earlier run left undone is not this run's
  if (syt == fmt::kSytNone || s.rate_hz == 0) return frames;  // no time to start by
  const uint32_t tick =
      fmt::cycle_time_to_ticks(fmt::syt_to_cycle_time(fmt::packed_cycle(cycle), syt));
  const LONG candidate = LONG(engine::render_start_tick(
      tick, int64_t(lead_cycles) * fmt::kTicksPerCycle, s.rate_hz));
  // Only one stream replaces the -1; the others get its value back and line up on the same start.
  LONG start = InterlockedCompareExchange(&sys.render_start, candidate, -1);
  if (start == -1) start = candidate;
  const ULONG silent = engine::frames_before_start(uint32_t(start), tick, frames, s.rate_hz);
  // A packet played wholly before the start leaves the stream unstarted, so its next packet is
  // checked again.
  if (silent < frames) s.render_epoch = epoch;
  return silent;
}

bool render_started(const SystemObject& sys, const IsochStream& s) {
  return s.render_epoch == shared_load(sys.render_epoch);
}

}  // namespace orvane
