// The services as far as they are built; see ProductionServices.h.
#include "ProductionServices.h"

#include "FirewireDriver.h"
#include "kit/Mutex.h"

namespace orvane {

NTSTATUS ProductionServices::device_arrival(SystemObject& s, PDEVICE_OBJECT target, ULONG* slot,
                                            PUNICODE_STRING service_path, PDEVICE_OBJECT pdo,
                                            ULONG* generation) {
  s.config_mutex->lock();
  s.dispatch_mutex->lock();
  NTSTATUS status = STATUS_SUCCESS;
  bool registered = false;
  for (const DEVICE_RECORD& record : s.devices) registered |= record.target == target;
  if (!registered) {
    kit::MutexGuard table(*s.table_mutex);
    s.service_path = service_path;
    ULONG free_slot = kSlotNone;
    if (*slot < kDevices && s.devices[*slot].target == nullptr) free_slot = *slot;
    for (ULONG i = 0; i < kDevices && free_slot == kSlotNone; ++i)
      if (s.devices[i].target == nullptr) free_slot = i;
    *slot = free_slot;
    if (free_slot == kSlotNone) {
      status = STATUS_UNSUCCESSFUL;
    } else {
      DEVICE_RECORD& record = s.devices[free_slot];
      record.target = target;
      record.pdo = pdo;
      record.generation = generation;
      record.state = kDeviceStateActive;
      record.claim_generation = kClaimNever;
      ++s.device_count;
    }
  }
  if (NT_SUCCESS(status) && !registered) {
    s.arrival_pending = 1;
    client_event_set(s, kBusNotificationDeviceArrived);
    s.children_rebuild = 1;
  }
  s.dispatch_mutex->unlock();
  s.config_mutex->unlock();
  return status;
}

ULONG ProductionServices::device_removal(SystemObject& s, ULONG slot) {
  {
    kit::MutexGuard table(*s.table_mutex);
    if (s.devices[slot].target != nullptr) {
      s.devices[slot] = DEVICE_RECORD{};
      --s.device_count;
    }
  }
  s.children_rebuild = 1;
  if (s.device_count == 0)
    client_event_set(s, kBusNotificationDeviceRemoved);
  else
    s.removal_pending = 1;
  return 0;
}

NTSTATUS ProductionServices::owner_release(SystemObject&, ULONG) {
  return STATUS_SUCCESS;
}

void ProductionServices::claim_rearm(SystemObject& s, ULONG slot) {
  if (slot < kDevices) s.devices[slot].claim_generation = kClaimNever;
}

void ProductionServices::bus_reset_followup(SystemObject& s) {
  s.config_mutex->lock();
  s.dispatch_mutex->lock();
  client_event_set(s, kBusNotificationBusReset);
  s.dispatch_mutex->unlock();
  s.config_mutex->unlock();
}

void ProductionServices::client_event_set(SystemObject& s, ULONG event) {
  KSpinLockGuard guard(s.client_lock);
  for (LIST_ENTRY* e = s.clients.Flink; e != &s.clients; e = e->Flink) {
    auto* client = CONTAINING_RECORD(e, NOTIFICATION_CLIENT, link);
    if (client->events[event]) KeSetEvent(client->events[event], IO_NO_INCREMENT, FALSE);
  }
}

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

NTSTATUS ProductionServices::device_control(SystemObject&, PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

void ProductionServices::asio_file_closed(SystemObject&, PFILE_OBJECT) {}

void ProductionServices::notification_file_closed(SystemObject& s, PFILE_OBJECT file) {
  NOTIFICATION_CLIENT* client = nullptr;
  {
    KSpinLockGuard guard(s.client_lock);
    for (LIST_ENTRY* e = s.clients.Flink; e != &s.clients; e = e->Flink) {
      auto* c = CONTAINING_RECORD(e, NOTIFICATION_CLIENT, link);
      if (c->file == file) {
        client = c;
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
  for (PKEVENT event : client->events)
    if (event) ObDereferenceObject(event);
  ExFreePool(client);
}

NTSTATUS ProductionServices::child_dispatch(FirewireDriver&, PDEVICE_OBJECT, PIRP irp) {
  const NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

DriverServices& production_services() {
  static ProductionServices services;  // stateless: one instance serves every machine
  return services;
}

}  // namespace orvane
