/*
 * Handles a device's write to its notification quadlet in two stages. notification_callback runs
 * when the address range is written. It finds the writing slot by its MDL, ORs the quadlet into
 * every client's word for that slot and signals the clients. A clock acceptance is settled there
 * directly. Any other bit is copied, with the slot, into a work item. notification_work then
 * reacts under the configuration and dispatch locks, by retrying discovery, checking the sections
 * or passing on a timing change.
 */
#include "Notifications.h"

#include <cstring>

#include "ConfigDispatchLock.h"
#include "DeviceTable.h"
#include "DiscoveryFailure.h"
#include "DriverPoolTag.h"
#include "IsochStreams.h"
#include "Services.h"
#include "WorkItem.h"
#include "kova/byte_order.h"
#include "kova/registers.h"

namespace orvane {

namespace {

struct NotificationWork {
  ULONG quadlet;  // the slot's notification quadlet, host order
  SystemObject* sys;
  ULONG slot;
};

// Stops asking for a side at that side's first failed entry_changed, keeping any change found
// before it. One changed entry is enough to rebuild the children, tell the clients, quiesce the
// streams and queue a reconfiguration.
void check_sections(SystemObject& sys, DEVICE_RECORD& record) {
  bool changed = false;
  for (ULONG i = 0; i < record.tx_count; ++i) {
    bool c = false;
    if (!NT_SUCCESS(sys.services->entry_changed(sys, record, true, i, &c))) break;
    changed |= c;
  }
  for (ULONG i = 0; i < record.rx_count; ++i) {
    bool c = false;
    if (!NT_SUCCESS(sys.services->entry_changed(sys, record, false, i, &c))) break;
    changed |= c;
  }
  if (!changed) return;
  sys.children_rebuild = 1;
  client_event_set(sys, kBusNotificationConfigChanged);
  isoch_streams_quiesce(sys);
  reconfigure_queue(sys);
}

void notification_work(WorkItem* block, PVOID context) {
  auto* work = static_cast<NotificationWork*>(context);
  SystemObject& sys = *work->sys;
  {
    ConfigDispatchLock lock(sys);
    DEVICE_RECORD& record = sys.devices[work->slot];
    const ULONG q = work->quadlet;
    const bool sections_changed =
        (q & (kDeviceNotificationRxChanged | kDeviceNotificationTxChanged)) != 0;
    // A device that was left out only reacts to section changes. It never reaches check_sections
    // or timing_changed.
    if (record.target != nullptr && record.left_out) {
      // New sections may mend what kept it out of streaming: it tries again.
      if (sections_changed) {
        discovery_retry(record);
        sys.children_rebuild = 1;
        client_event_set(sys, kBusNotificationConfigChanged);
        reconfigure_queue(sys);
      }
    } else if (record.target != nullptr && record.state != kDeviceStateDisabled &&
               record.state != kDeviceStateFailed) {
      if (sections_changed) check_sections(sys, record);
      // Only the clock master's timing bit counts, because the transmit streams follow the master.
      if (work->slot == sys.master_slot && (q & kDeviceNotificationTimingChanged))
        sys.services->timing_changed(sys);
    }
  }
  // The outstanding count drops only once the locks are released, and before the memory is freed.
  InterlockedDecrement(&sys.notification_work_outstanding);
  ExFreePool(work);
  work_item_free(block);
}

}  // namespace

void notification_fanout(SystemObject& sys, ULONG slot, ULONG quadlet) {
  KSpinLockGuard guard(sys.client_lock);
  for (LIST_ENTRY* e = sys.clients.Flink; e != &sys.clients; e = e->Flink) {
    auto* client = CONTAINING_RECORD(e, NOTIFICATION_CLIENT, link);
    auto* word = reinterpret_cast<volatile LONG*>(&client->notifications[slot]);
    LONG seen = *word;
    // The compare-exchange loop ORs the bits in without losing a concurrent change. For example,
    // with seen = 0x1 and quadlet = 0x4 the word becomes 0x5. If the word became 0 in the
    // meantime, the exchange returns 0, and the retry stores 0x4.
    for (;;) {
      const LONG previous = InterlockedCompareExchange(word, LONG(ULONG(seen) | quadlet), seen);
      if (previous == seen) break;
      seen = previous;
    }
  }
}

void notification_callback(PNOTIFICATION_INFO info) {
  auto* context = static_cast<NotifyContext*>(info->Context);
  if (context == nullptr || context->sys == nullptr || info->Mdl == nullptr ||
      !(info->fulNotificationOptions & NOTIFY_FLAGS_AFTER_WRITE))
    return;
  SystemObject& sys = *context->sys;
  ULONG slot = kSlotNone;
  // When more than one slot holds the MDL, the last one wins.
  for (ULONG i = 0; i < kDevices; ++i)
    if (sys.devices[i].target != nullptr && sys.devices[i].notify_mdl == info->Mdl) slot = i;
  if (slot == kSlotNone) return;
  const ULONG quadlet =
      kova::be32_to_host(__atomic_load_n(&sys.devices[slot].notify_quadlet, __ATOMIC_ACQUIRE));
  notification_fanout(sys, slot, quadlet);
  client_event_set(sys, kBusNotificationDeviceChanged);
  // A clock acceptance only counts down clock_accept_pending. The event is set when the count
  // reaches zero, and no work item follows.
  if (quadlet & kDeviceNotificationClockAccepted) {
    if (InterlockedDecrement(&sys.clock_accept_pending) == 0)
      KeSetEvent(&sys.clock_accepted, IO_NO_INCREMENT, FALSE);
    return;
  }
  auto* work = static_cast<NotificationWork*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(NotificationWork), kDriverTag));
  if (work == nullptr) return;  // the notification is dropped
  // Read again for the work item: the device may have written a newer value meanwhile.
  work->quadlet =
      kova::be32_to_host(__atomic_load_n(&sys.devices[slot].notify_quadlet, __ATOMIC_ACQUIRE));
  work->sys = &sys;
  work->slot = slot;
  WorkItem* block = work_item_allocate(notification_work, work);
  if (block == nullptr) {
    ExFreePool(work);
    return;
  }
  // The counter rises before the item is queued, so anyone waiting for outstanding notification
  // work also sees this item.
  InterlockedIncrement(&sys.notification_work_outstanding);
  work_item_queue(block, CriticalWorkQueue);
}

}  // namespace orvane
