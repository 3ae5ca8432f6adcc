// The functions the bus driver hands to the MIDI class driver in MIDI_PORTS: queue bytes for an
// output port, switch an output or input port on or off. bus_context is the system object.
//
// Until bytes travel, a transmit queues nothing and leaves *count as it was; the enables already
// keep the node's port switches (ports below 16).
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
