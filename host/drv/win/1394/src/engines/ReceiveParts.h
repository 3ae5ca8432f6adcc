// The receive engine's pieces besides the per-list driver: the MIDI-in node as one list sees it,
// and the master's timing history with its statistics.
#pragma once

#include "IsochStream.h"
#include "SystemObject.h"
#include "orvane/format/cycle_time.h"

namespace orvane {

// The MIDI driver's input callback (class driver's context, byte, time low, time high).
using MidiInputCallback = KOVA_MIDI_INPUT;

// What one list may deliver: copied from the stream's MIDI-in node once, under the child-list
// lock, before the list's own locks. No node, a node marked removed or no callback: nothing.
struct MidiInput {
  MidiInputCallback callback = nullptr;
  ULONG slots = 0;  // min(midi_ports, 8, ports of the node from the stream's first port on)
  PVOID context[kMidiPorts] = {};
  UCHAR enabled[kMidiPorts] = {};
};

// Finds the node and, when it can deliver, holds it in `sys.midi_input_calls` until
// midi_input_release: a node is not deleted while a list may still call it.
void midi_input_find(SystemObject& sys, const IsochStream& stream, MidiInput& midi);
void midi_input_release(SystemObject& sys, const MidiInput& midi);

// The stream is the clock master's first listen stream and talk stream 0 holds a history.
IsochStream* history_owner(SystemObject& sys, const IsochStream& stream);

// Records one accepted packet of the master (`frames` sample frames, `syt` in host order) in talk
// stream 0's history. A timed packet updates the statistics and advances the write index; the
// first fill sets the history-full byte and queues the talk restart.
void history_record(SystemObject& sys, IsochStream& owner, format::PackedCycle arrival, USHORT syt,
                    ULONG frames);
// Records `packets` timed packets of `frames` frames each that the master lost before a packet
// with `next_syt` (kSytNone: an untimed one), their SYTs spaced between the last entry and it.
void history_record_lost(SystemObject& sys, IsochStream& owner, ULONG packets, USHORT next_syt,
                         ULONG frames);


}  // namespace orvane
