// The render side of the class drivers' data path: buffers split into the talk streams' staging
// records at submit, taken back by remove, completed when the reporting stream sent them.
#pragma once

#include "IsochStream.h"
#include "SystemObject.h"

namespace orvane {

// Queues one buffer (PASSIVE_LEVEL, takes the configuration mutex); FALSE queues nothing.
BOOLEAN render_queue(SystemObject& sys, PVOID tag, const UCHAR* data, ULONG bytes);

// Takes back a queued buffer (its records on every talk stream) without completing it. A null
// tag takes the oldest one. Its tag, or null. At most DISPATCH_LEVEL; spin locks only.
PVOID render_take_back(SystemObject& sys, PVOID tag);

// End of a transmit list of `stream`: its done records a completion pass met before are freed,
// the reporting ones completed with their bytes in the client's layout. DISPATCH_LEVEL.
void render_done_complete(SystemObject& sys, IsochStream& stream);
// The same for the stream's AC-3 records and the AC-3 client.
void ac3_done_complete(SystemObject& sys, IsochStream& stream);

// Queues one AC-3 buffer (PASSIVE_LEVEL, takes the configuration mutex): client channel i feeds
// AC-3 route i (a mono client feeds both), each route's stream getting its own record. TRUE
// without a record when no talk stream carries AC-3.
BOOLEAN ac3_queue(SystemObject& sys, PVOID tag, const UCHAR* data, ULONG bytes);
// Frees every AC-3 record without completion. At most DISPATCH_LEVEL; spin locks only.
void ac3_take_all(SystemObject& sys);

}  // namespace orvane
