// The child device nodes the driver enumerates for the class drivers: a MIDI-in and a MIDI-out
// node per device that carries MIDI (MIDI out also for the AC-3 device), and one audio node on
// the clock master. Here they are made, dropped and deleted, and every request addressed to one
// is answered as a bus driver's PDO answers it.
//
// Who deletes a child: the PnP manager holds a child from the bus relations that first report it
// (`reported`) until its final REMOVE_DEVICE, which comes once the parent stopped reporting it
// (`removed`) or with the parent's own removal. So a child is deleted
//   - at its REMOVE_DEVICE when `removed` is set, whatever its state;
//   - at once when it was never reported;
//   - by children_parent_removed when its parent's function device is removed: the PnP manager
//     removed every child before the parent and holds none of them any more.
// A dropped child that is still held waits, without presence flags, for its REMOVE_DEVICE; its
// parent's relations are invalidated so that it comes.
//
// Creation and dropping run inside the reconfiguration (configuration and dispatch mutexes held);
// the dispatch runs in the PnP manager's or the class driver's context. Of the class drivers'
// requests only the stream open, close and speaker setting take mutexes (the configuration mutex,
// then the dispatch mutex); nothing a child does for the PnP manager waits for one.
#pragma once

#include "ChildNode.h"
#include "SystemObject.h"

namespace orvane {

class FirewireDriver;

// ---- creation ----------------------------------------------------------------------------------
// The device's MIDI-in (`input`) or MIDI-out child when the slot has none yet. Ports come from
// the device's live `midi_ports`, at most 8 per entry and 16 in all. No MIDI: no child, success
// (MIDI out is still made, without ports, for the AC-3 device slot). STATUS_UNSUCCESSFUL for a
// slot not in use or not active; STATUS_DEVICE_BUSY while a dropped child of the same kind still
// exists (it would share its replacement's instance path).
NTSTATUS child_midi_create(FirewireDriver& driver, SystemObject& sys, ULONG slot, bool input,
                           bool* created);

// Writes the child's enumeration and class entries before Windows Vista (child_registry_entries
// in production); the none variant writes nothing.
using ChildEnumEntries = NTSTATUS (*)(SystemObject& sys, CHILD_EXTENSION& child);
NTSTATUS child_enum_entries_none(SystemObject& sys, CHILD_EXTENSION& child);

// The audio child on the clock master, with the routed channel counts and the current rate;
// invalidates the master's bus relations. STATUS_DEVICE_BUSY while an audio child still exists.
// A failure leaves nothing behind.
NTSTATUS child_audio_create(FirewireDriver& driver, SystemObject& sys,
                            ChildEnumEntries enum_entries = child_enum_entries_none);

// ---- dropping ----------------------------------------------------------------------------------
// Stops offering the device's MIDI-in (`input`) or MIDI-out child.
void child_midi_drop(FirewireDriver& driver, SystemObject& sys, ULONG slot, bool input);
// Stops offering the audio child and lets go of the class driver's stream callbacks.
// `*dropped` says whether there was one. STATUS_UNSUCCESSFUL when the child was never reported
// (the PnP manager is about to learn of it: try again later).
NTSTATUS child_audio_drop(FirewireDriver& driver, SystemObject& sys, bool* dropped);
// A dropped child of the kind still exists (the PnP manager has not removed it yet).
bool child_audio_lingers(FirewireDriver& driver);
bool child_midi_lingers(FirewireDriver& driver);
// Deletes a dropped audio child that nobody will remove any more: never reported, or its parent
// is gone. Returns whether one was deleted.
bool child_audio_drop_unused(FirewireDriver& driver, SystemObject& sys);
// The function device of `slot` is being removed: deletes every child it reported or would
// have reported. Call it from the removal, before the slot is cleared or after.
void children_parent_removed(FirewireDriver& driver, SystemObject& sys, ULONG slot);
// Unlinks the child and deletes its device object (PASSIVE_LEVEL, no spin lock held). Whoever
// unlinks it deletes it: a child already unlinked is left alone.
void child_delete(FirewireDriver& driver, CHILD_EXTENSION& child);

// ---- class-driver registrations and streams ----------------------------------------------------
// Withdraws the rate-change and MIDI input callbacks and the port switches of a node that stops
// or goes, under the child list's lock; returns once no receive list may still call the old
// MIDI input callback (PASSIVE_LEVEL).
void child_registrations_clear(FirewireDriver& driver, CHILD_EXTENSION& child);
// Whether `irp` withdraws a rate callback (kIoctlWdmStreamInfoGet with none): served whether or
// not the child is still present.
bool child_rate_withdrawal(const CHILD_EXTENSION& child, const IO_STACK_LOCATION* stack, PIRP irp);
// A node that is dropped lets go of the stream kinds it holds open: their completion and
// position callbacks are cleared (with the AC-3 kind the AC-3 flag too), and ConfigChanged is set
// when one was open. Configuration mutex held.
void child_streams_forget(SystemObject& sys, const CHILD_EXTENSION& child);
// Fills the render map's staging offsets and frame sizes in the open render client's container
// width (an entry whose stream is gone gets 0 and 0). Configuration mutex held.
void render_map_fill(SystemObject& sys);

// ---- requests ----------------------------------------------------------------------------------
// Every request the driver's dispatch filter finds addressed to a child.
NTSTATUS child_dispatch(FirewireDriver& driver, PDEVICE_OBJECT device, PIRP irp);
// The class drivers' internal requests to a wanted child.
NTSTATUS child_internal_control(FirewireDriver& driver, CHILD_EXTENSION& child, PIRP irp);

// The child's device ID (also its one hardware ID) and its instance ID, terminated, cut to `size`.
void child_device_id(const CHILD_EXTENSION& child, char* out, size_t size);
void child_instance_id(const CHILD_EXTENSION& child, char* out, size_t size);

// A child's answers to the PnP manager's queries. Each sets the request's Information where it
// answers and returns the status to complete it with (the incoming one where it does not).
NTSTATUS child_ids(const CHILD_EXTENSION& child, PIRP irp);
NTSTATUS child_text(const CHILD_EXTENSION& child, PIRP irp);
NTSTATUS child_capabilities(const CHILD_EXTENSION& child, PIRP irp);
NTSTATUS child_bus_information(PIRP irp);
NTSTATUS child_target_relation(const CHILD_EXTENSION& child, PIRP irp);

}  // namespace orvane
