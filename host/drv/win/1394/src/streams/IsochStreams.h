// The host's isochronous stream objects: created per device stream entry, started on a common
// bus cycle, stopped and destroyed by the reconfiguration; their completed descriptor lists go
// to the packet engines through IsochEngine.
//
// Create, start, stop and destroy run at PASSIVE_LEVEL under the configuration and dispatch
// mutexes. Completions run at DISPATCH_LEVEL alongside them; a completion does its work only
// while the system object's reconfiguring byte is clear, and is counted in
// `completions_running` while it may be inside an engine, so isoch_streams_quiesce can wait
// until none is.
#pragma once

#include "IsochStream.h"
#include "SystemObject.h"

namespace orvane {

// What the packet engines do with the lists (they fill these in when they are built; any member
// may be null). All run at DISPATCH_LEVEL and must not block. The stream layer cancels the
// stream's watchdog before and arms it again after the engine ran.
struct IsochEngine {
  // Fills a talk list for its next turn on the bus: once per list at start, then after each
  // completion, before it is attached again.
  void (*talk_fill)(SystemObject& sys, IsochStream& stream, IsochList& list);
  // Takes a completed listen list apart, before it is attached again.
  void (*listen_take)(SystemObject& sys, IsochStream& stream, IsochList& list);
  // A talk list came back failed (or could not be attached again): the ring is a list short, so
  // the transmit timing is off until the talk streams restart.
  void (*talk_failed)(SystemObject& sys, IsochStream& stream);
  // The stream's watchdog expired (the expiry is counted already).
  void (*watchdog_expired)(SystemObject& sys, IsochStream& stream);
};

constexpr LONGLONG kWatchdog100ns = 5'000'000;  // 0.5 s
constexpr ULONG kStreamNone = kStreams;         // isoch_stream_find: no free or matching index

NTSTATUS isoch_stream_create(SystemObject& sys, ULONG slot, ULONG entry, ULONG index, ULONG kind);
// Starts on the cycle of the 32-bit cycle time `start` and waits until the bus driver took it.
NTSTATUS isoch_stream_start(SystemObject& sys, ULONG index, ULONG kind, ULONG start);
// 0 for an absent or unstarted stream (and nothing is sent).
NTSTATUS isoch_stream_stop(SystemObject& sys, ULONG index, ULONG kind);
// Releases a stopped stream and clears its entry; a started one stays unless its device is gone
// (state removed, or its slot no longer holds the stream's device), which releases it whatever
// STOP answers. A stream the bus driver will not give back stays whole: STATUS_UNSUCCESSFUL.
NTSTATUS isoch_stream_destroy(SystemObject& sys, ULONG index, ULONG kind);
// The first index whose entry is empty or holds the stream of (slot, entry, kind); kStreamNone.
ULONG isoch_stream_find(const SystemObject& sys, ULONG slot, ULONG entry, ULONG kind);
bool isoch_streams_running(const SystemObject& sys);
// Sets the reconfiguring byte, waits until no completion is inside an engine, then cancels every
// stream's watchdog: starved by the byte, they would count stalls that are none.
void isoch_streams_quiesce(SystemObject& sys);
// Cancels every stream's watchdog (a procedure already due still runs). Call once no completion
// can arm one again: the byte set and the completion count seen at 0.
void isoch_watchdogs_cancel(SystemObject& sys);
// Quiesce, then stop (destroy) every stream of both tables, all twenty entries of each, going
// on after a failure. The slot of the first stream that failed, 5 when none did.
ULONG isoch_streams_stop_all(SystemObject& sys);
ULONG isoch_streams_destroy_all(SystemObject& sys);

// Packets per talk data descriptor that one receive entry allows at a rate: as many whole
// packets as fit from the page-aligned start to 8 KB, at most 6. Its `b` counts every MIDI port
// (the payload counts one MIDI quadlet), so it errs on the small side.
ULONG talk_packets_per_descriptor(ULONG rate_hz, ULONG audio_channels, ULONG midi_ports);

// The stream in entry `index` of the talk or listen table (null when empty or out of range).
IsochStream* isoch_stream_at(const SystemObject& sys, ULONG index, ULONG kind);

}  // namespace orvane
