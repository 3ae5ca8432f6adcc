// The ASIO clients as one list of a stream sees them: who runs, where each stands in its double
// buffer, and the per-period step each stream runs when a client's position reaches a half
// boundary. Shared by the transmit and receive engines (DISPATCH_LEVEL, no allocation).
#pragma once

#include "IsochStream.h"
#include "SystemObject.h"

namespace orvane {

struct AsioView {
  bool active = false;        // the stream has seen the client running, and its buffer is sane
  bool acknowledged = false;  // its samples are used (else not read on transmit, zeros on receive)
  ULONG position = 0;         // within the double buffer
  ULONG double_frames = 0;
  ULONG half = 0;
};

struct AsioViews {
  AsioView client[kClients];
  ULONG active = 0;  // bit per active client
};

// Snapshot at the start of a list: for every client the stream has seen running, its running
// byte now (copied back into the stream), its double-buffer length and the stream's position and
// acknowledged flag.
void asio_views_take(SystemObject& sys, IsochStream& s, AsioViews& views);

// Frames from `view`'s position up to its next half boundary (0 or half the double buffer).
inline ULONG asio_frames_to_boundary(const AsioView& view) {
  return view.position < view.half ? view.half - view.position
                                   : view.double_frames - view.position;
}

// Advances every active client by `frames` (never past its boundary) and runs the period step
// for each client that reached one.
void asio_views_advance(SystemObject& sys, AsioViews& views, ULONG frames);

// Stores back the positions and acknowledged flags of the clients seen running only: a client
// another thread started meanwhile keeps the position its start set.
void asio_views_store(IsochStream& s, const AsioViews& views);

// A client whose start cycle is `cycle` (not 0), now running and armed (-1) in this stream, is to
// be aligned at the next SYT (marker 1); the stream sees it running from now on.
void asio_start_check(SystemObject& sys, IsochStream& s, AsioViews& views, ULONG cycle);

}  // namespace orvane
