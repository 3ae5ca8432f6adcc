// Where a talk stream's samples and MIDI bytes come from, decided once per list: the ASIO
// clients' output buffers, the kernel render and AC-3 staging records, the MIDI port rings. An
// absent source sends silence. Packing goes span by span (between half-buffer boundaries, record
// ends and the packet's end) through the engine library, so its loops see fixed pointers only.
#pragma once

#include "EngineAsio.h"
#include "IsochStream.h"
#include "SystemObject.h"
#include "orvane/engine/samples.h"

namespace orvane {

struct STAGING_RECORD;

// A staging record's samples still to send: interleaved frames in one container.
struct StagingCursor {
  STAGING_RECORD* record = nullptr;
  const UCHAR* data = nullptr;  // null: no record
  engine::Container container = engine::Container::S16;
  ULONG frames = 0;  // whole frames left in the record
};

// The first pending render or AC-3 record of a stream with the pending lock held (none: the
// stream sends silence or the ASIO clients in its place). A record with no whole frame left
// moves to the done list on the way.
bool staging_first(IsochStream& s, bool ac3, StagingCursor* cursor);
// The first pending record was sent to its end: it moves to the done list (whose lock is taken
// inside the pending one).
void staging_used_up(IsochStream& s, bool ac3);

// AC-3 routes of a stream: the i-th channel set in `mask` (below the stream's channels) takes
// client channel i mod `client_channels`, so a mono client plays at its own speed. The count.
ULONG ac3_routes_build(ULONG mask, ULONG stream_channels, ULONG client_channels,
                       engine::Ac3Route* routes, ULONG capacity);

// The MIDI slots a talk stream may send on this list: min(midi_ports, 8, ports the device's
// MIDI-out node (present, not removed) lists for the stream's entry), and which of them the class
// driver switched on. No slots when the node or the stream's ports are missing.
struct MidiOutView {
  ULONG slots = 0;
  UCHAR enabled[kMidiPorts] = {};
};
void midi_out_view(SystemObject& sys, const IsochStream& s, MidiOutView* view);

constexpr ULONG kMidiPacing = 3;  // packets between two bytes of one slot (MIDI's wire speed)

struct TalkSourceState {
  IsochStream* stream = nullptr;
  engine::WireLayout layout;
  AsioView asio;
  StagingCursor render;
  StagingCursor ac3;
  engine::Ac3Route ac3_routes[32];  // one per bit of the mask
  ULONG ac3_route_count = 0;
  ULONG ac3_channels = 0;
  MidiOutView midi;
  bool render_on = false;  // a render client runs: the stream's render records are sent
  // Bytes, in the client's layout, taken from the reporting records in this list: the client's
  // position moves by them once the list is built.
  ULONGLONG render_reported = 0;
  ULONG render_without = 0;  // frames packed in this list with no render record there
  ULONGLONG ac3_reported = 0;
};

// Decides the sources of one list (before the staging locks are taken: the MIDI node lookup
// takes the child list's lock). The ASIO view is taken under the locks, by the engine.
void talk_sources_prepare(SystemObject& sys, IsochStream& s, TalkSourceState& state);
// With the staging locks held: the first pending records.
void talk_sources_records(IsochStream& s, TalkSourceState& state);

// Passes over up to `frames` frames of the render records without sending them (they were due
// while the stream had none); returns how many it passed over.
ULONG talk_skip_render(TalkSourceState& state, ULONG frames);

// Packs the audio of frames `first` .. `frames` - 1 of one packet into `payload` (the packet's
// wire blocks), advancing every source and running the ASIO period steps on the way.
void talk_pack_audio(SystemObject& sys, TalkSourceState& state, ULONG first, ULONG frames,
                     UCHAR* payload);

// Fills the MIDI quadlets of `wire_blocks` blocks of a packet whose DBC is `dbc`, after the
// packet's pacing step. Called for every packet, empty ones too (the pacing counts packets).
void talk_pack_midi(IsochStream& s, const TalkSourceState& state, UCHAR dbc, ULONG wire_blocks,
                    UCHAR* payload);

}  // namespace orvane
