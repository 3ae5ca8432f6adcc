/*
 * Turns a device's writes to its notification quadlet into client-visible state and deferred work.
 * The bus callback finds the slot whose MDL was written, byte-swaps the quadlet to host order, ORs
 * it into each client's word for that slot and signals device-changed. A clock-accepted bit only
 * counts down the pending accepts. Any other bits go to a work item that takes the configuration
 * mutex and then the dispatch mutex, and rechecks changed sections or the master slot's timing; an
 * outstanding-work counter tracks these items.
 */
#include "Notifications.h"

#include <cstring>

#include "DeviceTable.h"
#include "Services.h"
#include "WorkItem.h"
#include "kit/Mutex.h"
#include "kova/registers.h"

namespace orvane {

namespace {

constexpr ULONG kTag = PoolTag("Wdm ");

// A snapshot taken in the callback, so the work item acts on the quadlets as they were then even
// if the device writes again before it runs; the work item frees it.
struct NotificationWork {
  ULONG quadlets[kDevices];  // every slot's last quadlet, host order
  SystemObject* sys;
  ULONG slot;
};

// Asks the services whether each TX entry, then each RX entry, changed; a failing query ends that
// direction's loop. Any change marks the children for rebuild, signals config-changed and queues a
// stream restart.
void check_sections(SystemObject& sys, ULONG slot, DEVICE_RECORD& record) {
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
  (void)slot;
  if (!changed) return;
  sys.children_rebuild = 1;
  client_event_set(sys, kBusNotificationConfigChanged);
  sys.services->stream_restart_queue(sys);
}

void notification_work(WorkItem* block, PVOID context) {
  auto* work = static_cast<NotificationWork*>(context);
  SystemObject& sys = *work->sys;
  sys.config_mutex->lock();
  sys.dispatch_mutex->lock();
  DEVICE_RECORD& record = sys.devices[work->slot];
  // A slot emptied, disabled or failed after queueing is skipped, but the counter, the work memory
  // and the block are still released below.
  if (record.target != nullptr && record.state != kDeviceStateDisabled &&
      record.state != kDeviceStateFailed) {
    const ULONG q = work->quadlets[work->slot];
    if (q & (kDeviceNotificationRxChanged | kDeviceNotificationTxChanged))
      check_sections(sys, work->slot, record);
    if (work->slot == sys.master_slot && (q & kDeviceNotificationTimingChanged))
      sys.services->timing_changed(sys);
  }
  sys.dispatch_mutex->unlock();
  sys.config_mutex->unlock();
  InterlockedDecrement(&sys.notification_work_outstanding);
  ExFreePool(work);
  work_item_free(block);
}

}  // namespace

// ORs the quadlet into each client's word for the slot with a compare-exchange loop, so bits the
// client has not consumed yet are kept; e.g. a word of 0x1 and a quadlet of 0x4 give 0x5.
void notification_fanout(SystemObject& sys, ULONG slot, ULONG quadlet) {
  KSpinLockGuard guard(sys.client_lock);
  for (LIST_ENTRY* e = sys.clients.Flink; e != &sys.clients; e = e->Flink) {
    auto* client = CONTAINING_RECORD(e, NOTIFICATION_CLIENT, link);
    auto* word = reinterpret_cast<volatile LONG*>(&client->notifications[slot]);
    LONG seen = *word;
    for (;;) {
      const LONG previous = InterlockedCompareExchange(word, LONG(ULONG(seen) | quadlet), seen);
      if (previous == seen) break;
      seen = previous;
    }
  }
}

void notification_callback(PNOTIFICATION_INFO info) {
  auto* context = static_cast<NotifyContext*>(info->Context);
  // Only after-write notifications that carry an MDL and a context with a system object are
  // handled.
  if (context == nullptr || context->sys == nullptr || info->Mdl == nullptr ||
      !(info->fulNotificationOptions & NOTIFY_FLAGS_AFTER_WRITE))
    return;
  SystemObject& sys = *context->sys;
  ULONG slot = kSlotNone;
  for (ULONG i = 0; i < kDevices; ++i)
    if (sys.devices[i].target != nullptr && sys.devices[i].notify_mdl == info->Mdl) slot = i;
  if (slot == kSlotNone) return;
  const ULONG quadlet =
      __builtin_bswap32(__atomic_load_n(&sys.devices[slot].notify_quadlet, __ATOMIC_ACQUIRE));
  notification_fanout(sys, slot, quadlet);
  client_event_set(sys, kBusNotificationDeviceChanged);
  // A clock-accept write only counts down: the event is set when the last expected accept arrives,
  // and no work item is queued.
  if (quadlet & kDeviceNotificationClockAccepted) {
    if (InterlockedDecrement(&sys.clock_accept_pending) == 0)
      KeSetEvent(&sys.clock_accepted, IO_NO_INCREMENT, FALSE);
    return;
  }
  auto* work = static_cast<NotificationWork*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(NotificationWork), kTag));
  if (work == nullptr) return;  // the notification is dropped
  // Every slot's quadlet is copied, but notification_work reads only the quadlet of its own slot.
  for (ULONG i = 0; i < kDevices; ++i)
    work->quadlets[i] = __builtin_bswap32(__atomic_load_n(&sys.devices[i].notify_quadlet, __ATOMIC_ACQUIRE));
  work->sys = &sys;
  work->slot = slot;
  WorkItem* block = work_item_allocate(notification_work, work);
  if (block == nullptr) {
    ExFreePool(work);
    return;
  }
  // Raised only once the item is sure to be queued; notification_work lowers it after releasing
  // both mutexes.
  InterlockedIncrement(&sys.notification_work_outstanding);
  work_item_queue(block, CriticalWorkQueue);
}

}  // namespace orvane
