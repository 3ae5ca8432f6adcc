// Speaker configuration and channel routing: which device channel each render and capture
// endpoint channel is, how wide the endpoints are, and which two device channels carry AC-3.
//
// Everything here runs inside the reconfiguration (configuration and dispatch mutexes held, all
// streams stopped), in this order:
//   1. once per host stream, talk streams then listen streams, in table order:
//      routing_default_append (after wdm_render_channels and wdm_capture_channels were set to 0);
//   2. speaker_routing: speaker masks, registry overrides, endpoint widths;
//   3. ac3_routing: the two AC-3 routes and the talk streams' AC-3 masks (every pass, so that
//      nothing of an earlier layout survives).
// The data paths read the tables at DISPATCH_LEVEL while streams run; they change only here.
#pragma once

#include <cstring>

#include "Settings.h"
#include "SystemObject.h"

namespace orvane {

// A route that names no stream: an AC-3 route this pass did not set.
constexpr ULONG kRouteUnset = kStreams;
// The AC-3 routes of a system, and the channels an AC-3 capability mask can name.
constexpr ULONG kAc3Routes = 2;
constexpr ULONG kMaskBits = 32;

// The kind of host stream that serves a side: talk for output, listen for input.
inline ULONG stream_kind(RouteSide side) {
  return side == RouteSide::Out ? kStreamTalk : kStreamListen;
}

// Points `route` at a stream's channel; the stream open fills the rest.
inline void route_set(ROUTE_ENTRY& route, ULONG stream, ULONG channel) {
  std::memset(&route, 0, sizeof(route));
  route.stream = stream;
  route.channel = channel;
}

// ---- render and capture tables ---------------------------------------------------------------
// Appends every channel of host stream `index` (kStreamTalk: render table, kStreamListen:
// capture table) to the table and its count. The tables hold 340 entries; channels beyond them
// are left out.
void routing_default_append(SystemObject& sys, ULONG kind, ULONG index);
// Reads both speaker masks, applies the registry's routes to both tables, then limits the render
// and capture channel counts to the speaker counts. STATUS_UNSUCCESSFUL when a speaker mask
// cannot be read; a missing or stale route never fails.
NTSTATUS speaker_routing(SystemObject& sys);

// The steps of speaker_routing, for callers that need one of them alone.
// Channels a KSAUDIO speaker mask stands for; 0 means every routed channel of the side.
ULONG speaker_count(const SystemObject& sys, ULONG mask, RouteSide side);
NTSTATUS speaker_config_read(SystemObject& sys);
// Overrides table entries from "WDM Out Seq %003d ..." (or "In"). A route is taken only when its
// device and entry have a host stream now and its channel lies inside that stream, so a value
// left from another rate or layout never points past a staging frame.
NTSTATUS routing_registry_read(SystemObject& sys, RouteSide side);

// ---- look-ups ----------------------------------------------------------------------------------
// The host stream of `guid`'s entry `entry`: talk streams for RouteSide::Out (render and AC-3),
// listen streams for In. kStreams (20) when there is none.
ULONG stream_lookup(SystemObject& sys, ULONGLONG guid, ULONG entry, RouteSide side);
// The first endpoint channel below the side's channel total that is routed to channel `channel`
// of stream `stream`; `*position` is left alone when there is none.
void routing_position(const SystemObject& sys, ULONG stream, ULONG channel, RouteSide side,
                      ULONG* position);

// ---- AC-3 --------------------------------------------------------------------------------------
// Some active device has an RX entry whose `ac3_caps` is not 0.
bool ac3_capable_scan(const SystemObject& sys);
// Unsets both routes and clears every talk stream's AC-3 mask; then, when some device is AC-3
// capable: default routes, registry routes, masks. `*slot` gets the AC-3 device slot (5: none).
// Always succeeds.
NTSTATUS ac3_routing(SystemObject& sys, ULONG* slot);
// The device slot of AC-3 route 0's stream; 5 when this pass applied no route 0 (its bit is not
// in its stream's mask) or its device is gone.
ULONG ac3_device_slot(SystemObject& sys);

}  // namespace orvane
