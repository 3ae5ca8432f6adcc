// Where a MIDI port lives: a node's port table lists the ports of all the device's entries in
// entry order, each entry's ports together, so a port's slot in its stream is its distance from
// the entry's first port.
#pragma once

#include "ChildNode.h"
#include "SystemObject.h"

namespace orvane {

// The slot of `port` in the stream of `section_entry`, when the node lists the port (below its
// port count and the table's 16) for that entry and the slot is one a stream can carry.
bool midi_port_slot(const CHILD_EXTENSION& child, ULONG section_entry, ULONG port, ULONG* slot);

// Waits until no receive list still holds a MIDI-in node's callback (PASSIVE_LEVEL).
void midi_input_drain(SystemObject& sys);

}  // namespace orvane
