// The child device nodes the driver enumerates for the class drivers: the part of their extension
// the object layer reads (routing and relations) and the driver's list of them.
#pragma once

#include "kernel/wdm.h"
#include "kit/SpinLockedList.h"

namespace orvane {

constexpr ULONG kChildTypeAudio = 1;
constexpr ULONG kChildTypeMidi = 2;

struct MIDI_PORT_ENTRY {
  ULONG section_entry;
  ULONG port;
  ULONG input_context;
};

struct CHILD_EXTENSION {
  PDEVICE_OBJECT pdo;
  PVOID bus_context;  // the system object
  ULONG type;         // kChildTypeAudio, kChildTypeMidi
  UCHAR output_present;
  UCHAR input_present;
  ULONG kind;
  ULONG removed;
  ULONG device_slot;
  ULONG reported;
  MIDI_PORT_ENTRY ports[16];
  ULONG port_count;
  ULONG capture_channels;
  ULONG render_channels;
  ULONG sample_rate;
  ULONG bits;
  PVOID transmit;
  PVOID midi_input;
  PVOID port_enable;
  ULONG pnp_state;
  ULONG previous_pnp_state;
  ULONG system_power_state;
  ULONG device_power_state;
  // The driver's child list links every child through this entry.
  LIST_ENTRY list_entry;
};

using ChildList = kit::SpinLockedList<CHILD_EXTENSION>;

inline bool child_present(const CHILD_EXTENSION& child) {
  return child.output_present || child.input_present;
}

}  // namespace orvane
