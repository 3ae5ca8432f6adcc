/*
 * Maps a node's port to its slot in its entry's stream, and polls each millisecond until no MIDI
 * input callback runs.
 */
#include "MidiPorts.h"

#include <algorithm>

#include "IsochStream.h"
#include "SharedWord.h"
#include "WorkItem.h"

namespace orvane {

bool midi_port_slot(const CHILD_EXTENSION& child, ULONG section_entry, ULONG port, ULONG* slot) {
  const ULONG count = std::min<ULONG>(child.port_count, kChildPorts);
  if (port >= count || child.ports[port].section_entry != section_entry) return false;
  // Walks back to the entry's first port: with ports 3 to 5 listed for entry 1, port 5 gives slot
  // 2.
  ULONG first = port;
  while (first > 0 && child.ports[first - 1].section_entry == section_entry) --first;
  if (port - first >= kMidiPorts) return false;
  *slot = port - first;
  return true;
}

void midi_input_drain(SystemObject& sys) {
  while (shared_load(sys.midi_input_calls) != 0) delay(kOneMillisecond);
}

}  // namespace orvane
