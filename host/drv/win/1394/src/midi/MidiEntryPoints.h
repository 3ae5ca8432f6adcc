// The functions the bus driver hands to the MIDI class driver in MIDI_PORTS: queue bytes for an
// output port, switch an output or input port on or off. bus_context is the system object.
//
// A transmit (up to DISPATCH_LEVEL) copies as many bytes as the port's ring has room for into
// it under the stream's MIDI lock in one hold, the first with the pause since the port's previous
// call as its spacing, and sets *count to that number. While the streams are being stopped or a
// rebuild is queued, when no started talk stream serves the entry, or for a port the MIDI-out node
// does not list for the entry, it queues nothing and leaves *count as it was.
// The switches act only on a port the node lists for the entry. The output switch (PASSIVE_LEVEL)
// holds whether a stream exists or not; the input switch turned off at PASSIVE_LEVEL returns once
// no input callback runs.
#pragma once

#include "kova/class_interface.h"

namespace orvane {

void KOVA_CLASS_CALL midi_transmit(PVOID bus_context, ULONG device_slot, ULONG section_entry,
                                   ULONG port, const UCHAR* bytes, ULONG* count, ULONG time_lo,
                                   ULONG time_hi);
void KOVA_CLASS_CALL midi_out_enable(PVOID bus_context, ULONG device_slot, ULONG section_entry,
                                     ULONG port, BOOLEAN enable);
void KOVA_CLASS_CALL midi_in_enable(PVOID bus_context, ULONG device_slot, ULONG section_entry,
                                    ULONG port, BOOLEAN enable);

}  // namespace orvane
