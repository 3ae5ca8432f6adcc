#include "MidiEntryPoints.h"

#include "ChildNode.h"
#include "FirewireDriver.h"
#include "SystemObject.h"

namespace orvane {

namespace {

// The switch of `port` on the device's MIDI node of `kind`, set under the child list's lock (the
// engines read it there).
void port_enable_store(PVOID bus_context, ULONG device_slot, ULONG kind, ULONG port,
                       BOOLEAN enable) {
  auto& sys = *static_cast<SystemObject*>(bus_context);
  if (port >= kChildPorts || sys.driver == nullptr) return;
  bool done = false;
  sys.driver->children().for_each([&](CHILD_EXTENSION& child) {
    if (done || child.type != kChildTypeMidi || child.kind != kind ||
        child.device_slot != device_slot || !child_present(child))
      return;
    child.port_enabled[port] = enable != FALSE;
    done = true;
  });
}

}  // namespace

void KOVA_CLASS_CALL midi_transmit(PVOID, ULONG, ULONG, ULONG, const UCHAR*, ULONG*, ULONG, ULONG) {
}

void KOVA_CLASS_CALL midi_out_enable(PVOID bus_context, ULONG device_slot, ULONG, ULONG port,
                                     BOOLEAN enable) {
  port_enable_store(bus_context, device_slot, kChildMidiOut, port, enable);
}

void KOVA_CLASS_CALL midi_in_enable(PVOID bus_context, ULONG device_slot, ULONG, ULONG port,
                                    BOOLEAN enable) {
  port_enable_store(bus_context, device_slot, kChildMidiIn, port, enable);
}

}  // namespace orvane
