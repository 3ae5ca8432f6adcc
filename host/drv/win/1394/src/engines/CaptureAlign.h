// The capture records of every listen stream kept in step by time: the merge puts frame n of each
// stream's records side by side, so frame n must be the frame every device sampled at the same
// instant. The clock master's listen stream keeps the run's time, whether its channels are captured
// or not: it counts its frames from the run's start and publishes the count and SYT of its latest
// one. A stream that began its records at another list, that had no record for a while, or whose
// device delivered more or fewer frames (a slaved device not yet locked to the host's clock, its
// outputs still muted) compares its records' count with that time and is brought back. Runs at
// DISPATCH_LEVEL without a lock: the reference is one 64-bit word.
#pragma once

#include "IsochStream.h"
#include "SystemObject.h"

namespace orvane {

// A new capture run: every stream counts its records' frames from 0 again.
void capture_align_reset(SystemObject& sys);

// At a list's start while the capture runs: the stream joins the current run.
void capture_align_begin(SystemObject& sys, IsochStream& s);

// The reference stream's data packet: its first frame, frame s.capture_time of the run, has its
// SYT at `syt_tick` (8-second circle).
void capture_publish(SystemObject& sys, const IsochStream& s, ULONG syt_tick);

// A data packet whose first frame goes to capture index s.capture_index, its SYT at `syt_tick`:
// the frames the stream's records are behind the reference's time (> 0: pad them with silence)
// or ahead of it (< 0: leave that many frames out of them).
LONG capture_behind(SystemObject& sys, const IsochStream& s, ULONG syt_tick);

}  // namespace orvane
