// The services as far as they are built; see ProductionServices.h.
#include "ProductionServices.h"

#include <cstring>

#include "Bus1394.h"
#include "DeviceTable.h"
#include "FirewireDriver.h"
#include "WorkItem.h"
#include "kova/registers.h"
#include "kit/Mutex.h"

namespace orvane {

// Forwards to the namespace-level function; the qualification is needed because inside a member,
// unqualified lookup would find this member of the same name.
NTSTATUS ProductionServices::device_arrival(SystemObject& s, PDEVICE_OBJECT target, ULONG* slot,
                                            PUNICODE_STRING service_path, PDEVICE_OBJECT pdo,
                                            ULONG* generation) {
  return orvane::device_arrival(s, target, slot, service_path, pdo, generation);
}

ULONG ProductionServices::device_removal(SystemObject& s, ULONG slot) {
  return orvane::device_removal(s, slot);
}

NTSTATUS ProductionServices::owner_release(SystemObject& s, ULONG slot) {
  return orvane::owner_release(s, slot);
}

// The owner word was given back at a query-remove that was then cancelled: claim again.
void ProductionServices::claim_rearm(SystemObject& s, ULONG slot) {
  // Out-of-range slots are ignored. Setting claim_generation to kClaimNever makes reconfigure's
  // generation comparison call owner_claim again on its next pass, which is then queued.
  if (slot >= kDevices) return;
  s.devices[slot].claim_generation = kClaimNever;
  reconfigure_queue(s);
}

void ProductionServices::bus_reset_followup(SystemObject& s) { orvane::bus_reset_followup(s); }

// Sets the event at this index for every registered client that supplied one; clients with no
// event there are skipped.
void ProductionServices::client_event_set(SystemObject& s, ULONG event) {
  KSpinLockGuard guard(s.client_lock);
  for (LIST_ENTRY* e = s.clients.Flink; e != &s.clients; e = e->Flink) {
    auto* client = CONTAINING_RECORD(e, NOTIFICATION_CLIENT, link);
    if (client->events[event]) KeSetEvent(client->events[event], IO_NO_INCREMENT, FALSE);
  }
}

// Resets every client's interface-ready event, so waiters block until reconfigure signals it
// again.
void ProductionServices::client_ready_clear(SystemObject& s) {
  KSpinLockGuard guard(s.client_lock);
  for (LIST_ENTRY* e = s.clients.Flink; e != &s.clients; e = e->Flink) {
    auto* client = CONTAINING_RECORD(e, NOTIFICATION_CLIENT, link);
    if (client->events[kBusNotificationInterfaceReady])
      KeClearEvent(client->events[kBusNotificationInterfaceReady]);
  }
}

void ProductionServices::asio_reset_request(SystemObject&) {}
void ProductionServices::asio_reset_fire(SystemObject&) {}
void ProductionServices::streams_stop_all(SystemObject&) {}
void ProductionServices::streams_flush_staging(SystemObject&) {}
ULONG ProductionServices::streams_destroy_all(SystemObject&) {
  return 0;
}

// Fails every request by completing the IRP here; the caller must not touch the IRP after this
// returns.
NTSTATUS ProductionServices::device_control(SystemObject&, PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

void ProductionServices::asio_file_closed(SystemObject&, PFILE_OBJECT) {}

// Finds the client by file object under the lock and drops the count. It then signals
// config-changed to all clients while this one is still listed, unlinks it, releases its event
// references and frees it.
void ProductionServices::notification_file_closed(SystemObject& s, PFILE_OBJECT file) {
  NOTIFICATION_CLIENT* client = nullptr;
  {
    KSpinLockGuard guard(s.client_lock);
    for (LIST_ENTRY* e = s.clients.Flink; e != &s.clients; e = e->Flink) {
      auto* c = CONTAINING_RECORD(e, NOTIFICATION_CLIENT, link);
      if (c->file == file) {
        client = c;
        // The count is not lowered below zero.
        if (s.notification_clients > 0) --s.notification_clients;
        break;
      }
    }
  }
  if (client == nullptr) return;
  client_event_set(s, kBusNotificationConfigChanged);
  {
    KSpinLockGuard guard(s.client_lock);
    RemoveEntryList(&client->link);
  }
  // Releases the object reference held on each event the client registered.
  for (PKEVENT event : client->events)
    if (event) ObDereferenceObject(event);
  ExFreePool(client);
}

// Completes the IRP with the status it already carries.
NTSTATUS ProductionServices::child_dispatch(FirewireDriver&, PDEVICE_OBJECT, PIRP irp) {
  const NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// ---- stand-ins for the layers built later ---------------------------------------------------

namespace {

// The local host's node address as the device's bus driver sees it.
NTSTATUS host_address(DEVICE_RECORD& record) {
  // Asks the device's bus driver for the local node's address and stores its node and bus numbers
  // in the record; on failure the record keeps its old values.
  IRB irb;
  std::memset(&irb, 0, sizeof(irb));
  irb.FunctionNumber = REQUEST_GET_ADDR_FROM_DEVICE_OBJECT;
  irb.u.Get1394AddressFromDeviceObject.fulFlags = USE_LOCAL_NODE;
  const NTSTATUS status = bus_request(record.target, irb);
  if (!NT_SUCCESS(status)) return status;
  record.host_node = UCHAR(irb.u.Get1394AddressFromDeviceObject.NodeAddress.NA_Node_Number);
  record.host_bus = irb.u.Get1394AddressFromDeviceObject.NodeAddress.NA_Bus_Number;
  return status;
}

}  // namespace

// Until the full rebuild exists: read each device's section table and claim it whenever the
// bus generation moved, then report the interface ready.
void ProductionServices::reconfigure(SystemObject& s) {
  // Configuration mutex first, then dispatch mutex: the same order that the notification work item
  // and teardown use.
  s.config_mutex->lock();
  s.dispatch_mutex->lock();
  for (ULONG slot = 0; slot < kDevices; ++slot) {
    DEVICE_RECORD& record = s.devices[slot];
    // Only active devices with a target are read. If the section read or the address query fails,
    // the device is skipped without a claim.
    if (record.target == nullptr || record.state != kDeviceStateActive) continue;
    if (!NT_SUCCESS(register_read_quadlets(record, 0, sizeof(record.sections), record.sections)) ||
        !NT_SUCCESS(host_address(record)))
      continue;
    // Claims only when the bus generation differs from the one last claimed; a failed claim leaves
    // claim_generation unchanged, so the next pass tries again.
    const ULONG generation = __atomic_load_n(record.generation, __ATOMIC_ACQUIRE);
    if (record.claim_generation != generation &&
        NT_SUCCESS(owner_claim(s, record, slot)))
      record.claim_generation = generation;
  }
  // Pending arrival and removal are each reported once per pass and cleared, and then every client
  // is told the interface is ready.
  s.reconfigure_pending = 0;
  if (s.arrival_pending) client_event_set(s, kBusNotificationDeviceArrived);
  if (s.removal_pending) client_event_set(s, kBusNotificationDeviceRemoved);
  s.arrival_pending = s.removal_pending = 0;
  client_event_set(s, kBusNotificationInterfaceReady);
  s.dispatch_mutex->unlock();
  s.config_mutex->unlock();
}

void ProductionServices::teardown(SystemObject& s) {
  s.config_mutex->lock();
  s.dispatch_mutex->lock();
  // While any device is still counted, a reconfigure is queued; the teardown counter drops while
  // both mutexes are still held.
  if (s.device_count != 0) reconfigure_queue(s);
  InterlockedDecrement(&s.teardowns_outstanding);
  s.dispatch_mutex->unlock();
  s.config_mutex->unlock();
}

void ProductionServices::parent_prefix_fix(SystemObject&, ULONG) {}
void ProductionServices::child_midi_drop(SystemObject&, ULONG, bool) {}
void ProductionServices::child_audio_drop_unused(SystemObject&) {}

NTSTATUS ProductionServices::entry_changed(SystemObject&, DEVICE_RECORD&, bool, ULONG,
                                           bool* changed) {
  *changed = false;
  return STATUS_SUCCESS;
}

// The reconfiguring flag is set before the pass is queued.
void ProductionServices::stream_restart_queue(SystemObject& s) {
  s.reconfiguring = 1;
  reconfigure_queue(s);
}

void ProductionServices::timing_changed(SystemObject&) {}

DriverServices& production_services() {
  static ProductionServices services;  // stateless: one instance serves every machine
  return services;
}

}  // namespace orvane
