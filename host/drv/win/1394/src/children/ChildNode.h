// The child device nodes the driver enumerates for the class drivers: the part of their extension
// the object layer reads (routing and relations) and the driver's list of them.
#pragma once

#include "kernel/wdm.h"
#include "kit/SpinLockedList.h"
#include "kova/class_interface.h"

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

constexpr ULONG kChildPorts = kVESK_KOVA_MIDI_PORTS;

// A class driver's rate-change callback: the bus runs at `hz` from the next configuration on.
using ChildRateChanged = KOVA_RATE_CHANGED;

// The audio node's two rate registrations, one per stream direction.
constexpr ULONG kChildCapture = 0;
constexpr ULONG kChildRender = 1;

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
  KOVA_MIDI_TRANSMIT transmit;
  KOVA_MIDI_INPUT midi_input;
  KOVA_MIDI_PORT_ENABLE port_enable;
  ULONG pnp_state;
  ULONG previous_pnp_state;
  ULONG system_power_state;
  ULONG device_power_state;
  // The class drivers' rate-change callbacks (capture, render) with their contexts, and the
  // ports they enabled. Written and withdrawn under the child list's lock.
  ChildRateChanged rate_changed[2];
  PVOID rate_context[2];
  UCHAR port_enabled[kChildPorts];
  // MIDI in: the native context of each port's input callback (the port table keeps its low
  // word, as MIDI_PORTS reports it).
  PVOID input_context[kChildPorts];
  // The guid64 of `device_slot` at creation: the instance ID must not change with the slot.
  ULONGLONG guid64;
  // Other present devices of the same model when the device arrived.
  ULONG model_instance;
  // The driver's child list links every child through this entry.
  LIST_ENTRY list_entry;
};

using ChildList = kit::SpinLockedList<CHILD_EXTENSION>;

// Started, and neither stopped nor removed since (a pending query keeps the class driver up).
inline bool child_running(const CHILD_EXTENSION& child) {
  return child.pnp_state == kChildStateStarted || child.pnp_state == kChildStateStopPending ||
         child.pnp_state == kChildStateRemovePending;
}

inline bool child_present(const CHILD_EXTENSION& child) {
  return child.output_present || child.input_present;
}

}  // namespace orvane
