// Dropping child nodes and deleting them: at once when the PnP manager does not hold them,
// otherwise at their REMOVE_DEVICE (see Children.h).
#include "Children.h"
#include "FirewireDriver.h"
#include "SharedWord.h"
#include "WorkItem.h"
#include "kernel/pnp.h"

namespace orvane {

namespace {

bool parent_gone(const SystemObject& sys, ULONG slot) {
  return slot >= kDevices || sys.devices[slot].target == nullptr;
}

// The parent's next bus relations leave the child out, and the PnP manager removes it.
void parent_relations_invalidate(const SystemObject& sys, ULONG slot) {
  if (!parent_gone(sys, slot) && sys.devices[slot].pdo != nullptr)
    IoInvalidateDeviceRelations(sys.devices[slot].pdo, BusRelations);
}

void stream_callbacks_clear(SystemObject& sys) {
  for (WDM_CLIENT* client : {sys.wdm_render, sys.wdm_capture, sys.wdm_ac3}) {
    if (client == nullptr) continue;
    shared_store(client->completed, nullptr);
    shared_store(client->position, nullptr);
  }
  shared_store(sys.wdm_ac3_running, 0);
  sys.wdm_ac3_open = 0;
}

}  // namespace

void child_delete(FirewireDriver& driver, CHILD_EXTENSION& child) {
  if (!driver.children().remove(child)) return;
  // Unlinked, no receive list finds the node any more; one that found it before may still call
  // its MIDI input callback.
  if (child.type == kChildTypeMidi && child.kind == kChildMidiIn && child.bus_context != nullptr) {
    auto& sys = *static_cast<SystemObject*>(child.bus_context);
    while (shared_load(sys.midi_input_calls) != 0) delay(kOneMillisecond);
  }
  child.pnp_state = kChildStateDeleted;
  IoDeleteDevice(child.pdo);
}

void child_midi_drop(FirewireDriver& driver, SystemObject& sys, ULONG slot, bool input) {
  const bool gone = parent_gone(sys, slot);
  CHILD_EXTENSION* dropped = nullptr;
  bool unheld = false;
  driver.children().for_each([&](CHILD_EXTENSION& c) {
    if (dropped != nullptr || c.type != kChildTypeMidi || c.device_slot != slot) return;
    UCHAR& present = input ? c.input_present : c.output_present;
    if (!present) return;
    present = 0;
    dropped = &c;
    unheld = c.reported == 0 || gone;
  });
  if (slot < kDevices)
    (input ? sys.devices[slot].midi_in_child : sys.devices[slot].midi_out_child) = 0;
  if (dropped == nullptr) return;
  // Its class driver may go before the PnP manager removes the node: nothing it registered is
  // called from now on.
  child_registrations_clear(driver, *dropped);
  child_streams_forget(sys, *dropped);
  if (unheld)
    child_delete(driver, *dropped);
  else
    parent_relations_invalidate(sys, slot);
}

NTSTATUS child_audio_drop(FirewireDriver& driver, SystemObject& sys, bool* dropped) {
  *dropped = false;
  stream_callbacks_clear(sys);
  CHILD_EXTENSION* child = nullptr;
  ULONG slot = kSlotNone;
  bool unreported = false, unheld = false;
  driver.children().for_each([&](CHILD_EXTENSION& c) {
    if (child != nullptr || c.type != kChildTypeAudio) return;
    child = &c;
    slot = c.device_slot;
    unheld = parent_gone(sys, slot);
    unreported = c.reported == 0 && !unheld;
    if (unreported) return;
    c.input_present = 0;
    c.output_present = 0;
  });
  if (child == nullptr) return STATUS_SUCCESS;
  if (unreported) {
    // Created, and its parent's relations not yet asked for: ask again, so that the next
    // attempt finds it reported.
    parent_relations_invalidate(sys, slot);
    return STATUS_UNSUCCESSFUL;
  }
  *dropped = true;
  child_streams_forget(sys, *child);
  // Its own parent reports it: the master may have moved since it was made.
  if (unheld)
    child_delete(driver, *child);
  else
    parent_relations_invalidate(sys, slot);
  return STATUS_SUCCESS;
}

bool child_audio_lingers(FirewireDriver& driver) {
  return driver.children().find_if([](const CHILD_EXTENSION& c) {
    return c.type == kChildTypeAudio && !child_present(c);
  }) != nullptr;
}

bool child_midi_lingers(FirewireDriver& driver) {
  return driver.children().find_if([](const CHILD_EXTENSION& c) {
    return c.type == kChildTypeMidi && !child_present(c);
  }) != nullptr;
}

bool child_audio_drop_unused(FirewireDriver& driver, SystemObject& sys) {
  CHILD_EXTENSION* unused = driver.children().find_if([&](const CHILD_EXTENSION& c) {
    return c.type == kChildTypeAudio &&
           (parent_gone(sys, c.device_slot) || (!child_present(c) && c.reported == 0));
  });
  if (unused == nullptr) return false;
  child_delete(driver, *unused);
  return true;
}

void children_parent_removed(FirewireDriver& driver, SystemObject& sys, ULONG slot) {
  while (CHILD_EXTENSION* child = driver.children().find_if(
             [slot](const CHILD_EXTENSION& c) { return c.device_slot == slot; })) {
    child_streams_forget(sys, *child);
    child_delete(driver, *child);
  }
  if (slot < kDevices) sys.devices[slot].midi_in_child = sys.devices[slot].midi_out_child = 0;
}

}  // namespace orvane
