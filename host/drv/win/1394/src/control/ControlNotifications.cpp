// Registration of a notification client: the six events a user process hands over, referenced
// for as long as its handle to the control device stays open.
#include <cstring>

#include "Control.h"
#include "DriverPoolTag.h"
#include "kova/byte_order.h"

namespace orvane {

namespace {

bool client_registered(SystemObject& sys, PFILE_OBJECT file) {
  KSpinLockGuard guard(sys.client_lock);
  for (LIST_ENTRY* e = sys.clients.Flink; e != &sys.clients; e = e->Flink)
    if (CONTAINING_RECORD(e, NOTIFICATION_CLIENT, link)->file == file) return true;
  return false;
}

// What each device last wrote, so that a new client sees the present state. Only slots whose
// notification range is set up have one. Called under the client list's lock, so that no
// notification falls between this read and the client's entry into the list.
void words_seed(const SystemObject& sys, NOTIFICATION_CLIENT& client) {
  for (ULONG slot = 0; slot < kDevices; ++slot) {
    const DEVICE_RECORD& record = sys.devices[slot];
    client.notifications[slot] =
        device_active(record) && record.notify_mdl != nullptr
            ? kova::be32_to_host(__atomic_load_n(&record.notify_quadlet, __ATOMIC_ACQUIRE))
            : 0;
  }
}

}  // namespace

NTSTATUS bus_notifications_set(SystemObject& sys, ControlRequest& request) {
  const BUS_NOTIFICATIONS handles = request.as<BUS_NOTIFICATIONS>();
  if (client_registered(sys, request.file)) return STATUS_INVALID_PARAMETER;
  auto* client = static_cast<NOTIFICATION_CLIENT*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(NOTIFICATION_CLIENT), kDriverTag));
  if (client == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(client, 0, sizeof(*client));
  // A handle that names no event the caller may signal leaves its slot empty: nothing is ever
  // signalled through it, and the registration stands.
  for (ULONG i = 0; i < kNotificationEvents; ++i)
    client->events[i] = user_event_reference(handles.events[i], request.irp->RequestorMode);
  client->file = request.file;

  // Ready only when nothing is about to rebuild the interface: a pending reconfiguration or an
  // outstanding teardown sets it at every client when it is done. Both change only under the
  // dispatch mutex, which is held here.
  const bool ready =
      shared_load(sys.reconfigure_pending) == 0 && shared_load(sys.teardowns_outstanding) == 0;
  KSpinLockGuard guard(sys.client_lock);
  words_seed(sys, *client);
  InsertTailList(&sys.clients, &client->link);
  ++sys.notification_clients;
  for (LIST_ENTRY* e = sys.clients.Flink; e != &sys.clients; e = e->Flink) {
    auto* c = CONTAINING_RECORD(e, NOTIFICATION_CLIENT, link);
    if (PKEVENT event = c->events[kBusNotificationConfigChanged])
      KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    if (PKEVENT event = c->events[kBusNotificationInterfaceReady]; ready && event)
      KeSetEvent(event, IO_NO_INCREMENT, FALSE);
  }
  // The library creates this event set.
  if (PKEVENT event = client->events[kBusNotificationInterfaceReady]; !ready && event)
    KeClearEvent(event);
  return STATUS_SUCCESS;
}

}  // namespace orvane
