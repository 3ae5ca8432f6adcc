// The ASIO inputs of every listen stream kept in step by time, as the capture records are
// (CaptureAlign.h): a client's start places each stream's position by its own first SYT, but a
// device may later deliver more or fewer frames than the clock master's (a slaved device not yet
// locked, or lost and locked again, runs on its crystal meanwhile). Per client, the master's
// listen stream publishes its buffer position at the first frame of each timed packet and that
// frame's SYT; every other stream compares its own position and is padded with silence or leaves
// frames out until its inputs sit on the master's frame. Runs at DISPATCH_LEVEL without a lock:
// the reference is one 64-bit word per client.
#pragma once

#include "IsochStream.h"
#include "SystemObject.h"

namespace orvane {

// Client k starts: no reference until the master's stream has placed it.
void asio_input_reset(SystemObject& sys, ULONG k);

// The master's stream: client k's position is `position` at a frame whose SYT is at `syt_tick`
// (8-second circle).
void asio_input_publish(SystemObject& sys, ULONG k, ULONG position, ULONG syt_tick);

// Another stream's packet, its first frame at `position` of client k's double buffer of
// `buffer_frames` and at `syt_tick`: `behind` = the frames this stream's inputs are behind the
// master's (> 0: pad) or ahead of them (< 0: leave out), 0 within a fraction of a frame. False,
// and 0, without a fresh reference.
bool asio_input_behind(SystemObject& sys, const IsochStream& s, ULONG k, ULONG position,
                       ULONG buffer_frames, ULONG syt_tick, LONG* behind);

}  // namespace orvane
