// The MIDI-in node of a listen stream, looked up once per list.
#include "ChildNode.h"
#include "FirewireDriver.h"
#include "ReceiveParts.h"

namespace orvane {

void midi_input_find(SystemObject& sys, const IsochStream& stream, MidiInput& midi) {
  midi = MidiInput{};
  if (!stream.midi || stream.midi_ports == 0 || sys.driver == nullptr) return;
  sys.driver->children().for_each([&](CHILD_EXTENSION& child) {
    if (midi.callback != nullptr || child.type != kChildTypeMidi || child.kind != kChildMidiIn ||
        child.device_slot != stream.slot || !child.input_present || child.removed ||
        child.midi_input == nullptr)
      return;
    // The node's table lists the ports of all the device's streams in entry order.
    const ULONG count = child.port_count < kChildPorts ? child.port_count : kChildPorts;
    ULONG first = 0;
    while (first < count && child.ports[first].section_entry != stream.entry) ++first;
    if (first == count) return;
    ULONG slots = stream.midi_ports < kMidiPorts ? stream.midi_ports : kMidiPorts;
    if (slots > count - first) slots = count - first;
    for (ULONG s = 0; s < slots; ++s) {
      midi.context[s] = child.input_context[first + s];
      midi.enabled[s] = child.port_enabled[first + s];
    }
    midi.slots = slots;
    midi.callback = child.midi_input;
    InterlockedIncrement(&sys.midi_input_calls);
  });
}

void midi_input_release(SystemObject& sys, const MidiInput& midi) {
  if (midi.callback != nullptr) InterlockedDecrement(&sys.midi_input_calls);
}

}  // namespace orvane
