#include "Shortfall.h"

#include "SharedWord.h"

namespace orvane {

void shortfall_add(IsochStream& s, ULONG frames) {
  // A gap longer than the counter holds is counted as its largest.
  const ULONG room = ~0u - s.short_waiting;
  s.short_waiting += frames < room ? frames : room;
}

void shortfall_end(SystemObject& sys, IsochStream& s, bool reporting) {
  const ULONG frames = s.short_waiting;
  if (frames == 0) return;
  s.short_waiting = 0;
  // Read by the snapshots while the engine runs.
  shared_store(s.short_frames, shared_load(s.short_frames, std::memory_order_relaxed) + frames);
  shared_store(s.short_gaps, shared_load(s.short_gaps, std::memory_order_relaxed) + 1);
  if (!reporting) return;
  ENGINE_SHARED& e = sys.engine;
  const bool talk = s.kind == kStreamTalk;
  shared_fetch_add(talk ? e.render_starved_frames : e.capture_overrun_frames, ULONGLONG(frames));
  shared_fetch_add(talk ? e.render_starved_gaps : e.capture_overrun_gaps, 1u);
}

void shortfall_forget(IsochStream& s) {
  s.short_waiting = 0;
}

}  // namespace orvane
