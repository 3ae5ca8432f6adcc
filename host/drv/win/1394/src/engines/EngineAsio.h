// What one pass of a packet engine sees of the ASIO clients. The view is taken when a list begins,
// works on copies of the stream's positions and acknowledged flags, and goes back at the end for
// the clients the stream saw running only: a client started meanwhile at PASSIVE_LEVEL keeps the
// position its start set. Runs at DISPATCH_LEVEL; with no client running it costs a few word reads
// per list and nothing per frame.
#pragma once

#include "IsochStream.h"
#include "SystemObject.h"

namespace orvane {

struct AsioView {
  ULONG active = 0;        // bit k: client k is seen running by this stream
  ULONG acknowledged = 0;  // bit k: client k gets samples (else zeros)
  ULONG starting = 0;      // bit k: client k has a start cycle the stream may meet
  ULONG position[kClients] = {};
  ULONG frames[kClients] = {};  // the double buffer
  ULONG half[kClients] = {};
  // The distance to the next half boundary of every active client, kept so that no span needs a
  // division.
  ULONG to_boundary[kClients] = {};
};

// Step 2 of each list: the stream's running copies refreshed from the clients, the active clients'
// positions and buffer lengths loaded.
void asio_view_take(SystemObject& sys, IsochStream& stream, AsioView& view);
// After the list: positions and acknowledged flags of the clients seen running, back into the
// stream.
void asio_view_store(IsochStream& stream, const AsioView& view);

// A packet of cycle count `cycle` (0 .. 63999) arrived or goes out: clients whose start cycle it
// is are armed to align at the next SYT, and become active for this stream.
void asio_start_check(SystemObject& sys, IsochStream& stream, AsioView& view, ULONG cycle);
// A packet of cycle count `cycle` carries `syt`: armed clients take their position from it.
// `last_distance` is the master's last SYT-to-SYT distance.
void asio_align_on_syt(SystemObject& sys, IsochStream& stream, AsioView& view, ULONG cycle,
                       USHORT syt, ULONG last_distance);
// Whether some active client waits to be aligned (then the caller reads the last distance).
bool asio_align_pending(const IsochStream& stream, const AsioView& view);

// The frames the next span may run before some active client meets a half boundary.
inline ULONG asio_span_limit(const AsioView& view, ULONG frames) {
  for (ULONG bits = view.active; bits != 0; bits &= bits - 1) {
    const ULONG k = ULONG(__builtin_ctz(bits));
    if (view.to_boundary[k] < frames) frames = view.to_boundary[k];
  }
  return frames;
}
// Moves every active client `frames` on (never past a boundary: see asio_span_limit); at a half
// boundary the per-period step runs under the client's lock.
void asio_advance(SystemObject& sys, AsioView& view, ULONG frames);

// The per-period step of client k at a half boundary, as one stream passes it: the acknowledgement
// checked (a miss is counted and the stream zeroes the client until the next boundary), the
// divider shared by all streams counted down, and at 0 the client's shared words moved on.
// Returns whether the client had acknowledged. Takes the client's spin lock (DISPATCH_LEVEL).
bool asio_period_step(SystemObject& sys, ULONG client);

}  // namespace orvane
