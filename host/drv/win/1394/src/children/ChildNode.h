// The child device nodes the driver enumerates for the class drivers: the part of their extension
// the object layer reads (routing and relations) and the driver's list of them.
#pragma once

#include "kernel/wdm.h"
#include "kit/SpinLockedList.h"

namespace orvane {

constexpr ULONG kChildTypeAudio = 1;
constexpr ULONG kChildTypeMidi = 2;

// `kind` of a MIDI child, and of the audio child (only kChildAudioBoth is created).
constexpr ULONG kChildMidiIn = 1;
constexpr ULONG kChildMidiOut = 2;
constexpr ULONG kChildAudioBoth = 0;
constexpr ULONG kChildAudioCapture = 1;
constexpr ULONG kChildAudioRender = 2;

// `pnp_state`.
constexpr ULONG kChildStateNotStarted = 0;
constexpr ULONG kChildStateStarted = 1;
constexpr ULONG kChildStateStopPending = 2;
constexpr ULONG kChildStateStopped = 3;
constexpr ULONG kChildStateRemovePending = 4;
constexpr ULONG kChildStateSurpriseRemoved = 5;
constexpr ULONG kChildStateDeleted = 6;

constexpr ULONG kChildPorts = 16;

// A class driver's rate-change callback: the bus runs at `hz` from the next configuration on.
using ChildRateChanged = void (*)(PVOID context, ULONG hz);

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
  MIDI_PORT_ENTRY ports[kChildPorts];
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
  // The class drivers' rate-change callback and its context, and the ports they enabled.
  ChildRateChanged rate_changed;
  PVOID rate_context;
  UCHAR port_enabled[kChildPorts];
  // The guid64 of `device_slot` at creation: the instance ID must not change with the slot.
  ULONGLONG guid64;
  // The driver's child list links every child through this entry.
  LIST_ENTRY list_entry;
};

using ChildList = kit::SpinLockedList<CHILD_EXTENSION>;

inline bool child_present(const CHILD_EXTENSION& child) {
  return child.output_present || child.input_present;
}

}  // namespace orvane
