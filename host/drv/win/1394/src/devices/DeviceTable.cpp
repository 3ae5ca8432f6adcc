// The device table: arrival, removal, slots and the queueing of the rebuild work items.
#include "DeviceTable.h"
#include "DriverPoolTag.h"

#include <cstring>

#include "Bus1394.h"
#include "Children.h"
#include "ConfigDispatchLock.h"
#include "DiscoveryFailure.h"
#include "IsochStreams.h"
#include "Services.h"
#include "WorkItem.h"
#include "kernel/emu/Kernel.h"
#include "kit/Mutex.h"
#include "kova/byte_order.h"
#include "kova/guid64.h"

namespace orvane {

namespace {

// The bus-information block's guid64 (quadlets 3 and 4, big-endian on the wire).
NTSTATUS read_guid(PDEVICE_OBJECT target, ULONGLONG* guid) {
  // The configuration ROM buffer is nonpaged and zeroed before the request, and it is freed
  // whether or not the request succeeds.
  auto* rom =
      static_cast<CONFIG_ROM*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CONFIG_ROM), kDriverTag));
  if (rom == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(rom, 0, sizeof(*rom));
  IRB irb;
  std::memset(&irb, 0, sizeof(irb));
  irb.FunctionNumber = REQUEST_GET_CONFIGURATION_INFO;
  irb.u.GetConfigurationInformation.ConfigRom = rom;
  const NTSTATUS status = bus_request(target, irb);
  // On failure *guid is left as the caller set it; device_arrival then registers nothing.
  if (NT_SUCCESS(status))
    *guid = kova::guid_from_quadlets(kova::be32_to_host(rom->CR_Node_UniqueID[0]),
                                     kova::be32_to_host(rom->CR_Node_UniqueID[1]));
  ExFreePool(rom);
  return status;
}

// Runs as the queued work item and frees its own block afterwards, so the block is not touched
// again once queued.
void reconfigure_work(WorkItem* block, PVOID context) {
  SystemObject& sys = *static_cast<SystemObject*>(context);
  sys.services->reconfigure(sys);
  work_item_free(block);
}

// The teardown counterpart of reconfigure_work: the block is freed only after the teardown service
// returns.
void teardown_work(WorkItem* block, PVOID context) {
  SystemObject& sys = *static_cast<SystemObject*>(context);
  sys.services->teardown(sys);
  work_item_free(block);
}

// Interface handles of a record that is about to be cleared: closed by a work item a
// millisecond later, counted like the notification work so the control device outlives it.
struct HandleClose {
  HANDLE handles[2];
  SystemObject* sys;
};

// The counter drops only after both handles are closed, so a wait on notification_work_outstanding
// reaching zero also covers these closes.
void handle_close_work(WorkItem* block, PVOID context) {
  auto* work = static_cast<HandleClose*>(context);
  delay(kOneMillisecond);
  for (HANDLE h : work->handles)
    if (h != nullptr) ZwClose(h);
  InterlockedDecrement(&work->sys->notification_work_outstanding);
  ExFreePool(work);
  work_item_free(block);
}

}  // namespace

// Nothing to hand over when both handles are already null. If the pool allocation fails, the
// function returns with both handles still in the record.
void device_handles_release(SystemObject& sys, DEVICE_RECORD& record) {
  if (record.open_handle == nullptr && record.pin_handle == nullptr) return;
  auto* work = static_cast<HandleClose*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(HandleClose), kDriverTag));
  if (work == nullptr) return;
  work->handles[0] = record.open_handle;
  work->handles[1] = record.pin_handle;
  work->sys = &sys;
  // The record gives up the handles before posting, so a later clear of the record or a second
  // call cannot close them again.
  record.open_handle = record.pin_handle = nullptr;
  // Counted before posting so the work item's decrement can never run ahead of the increment.
  InterlockedIncrement(&sys.notification_work_outstanding);
  // If posting fails, the handles are closed here at once without the millisecond delay, and the
  // count and allocation are undone.
  if (!work_item_post(handle_close_work, work)) {
    for (HANDLE h : work->handles)
      if (h != nullptr) ZwClose(h);
    InterlockedDecrement(&sys.notification_work_outstanding);
    ExFreePool(work);
  }
}

// ---- slots -----------------------------------------------------------------------------------

NTSTATUS device_slot_free(SystemObject& sys, ULONG* slot) {
  // A slot is free when its target is null; with slots 0 and 1 in use, slot 2 is returned.
  for (ULONG i = 0; i < kDevices; ++i) {
    if (sys.devices[i].target == nullptr) {
      *slot = i;
      return STATUS_SUCCESS;
    }
  }
  *slot = kSlotNone;
  return STATUS_UNSUCCESSFUL;
}

bool device_registered(const SystemObject& sys, PDEVICE_OBJECT target) {
  for (const DEVICE_RECORD& record : sys.devices)
    if (record.target == target) return true;
  return false;
}

// Tries 0, 1, 2 and so on, returning the first number no registered record of the same model
// holds. With instances 0 and 2 taken, it returns 1.
ULONG model_instance_free(const SystemObject& sys, ULONG model) {
  for (ULONG n = 0;; ++n) {
    bool taken = false;
    for (const DEVICE_RECORD& record : sys.devices)
      taken |= record.target != nullptr && record.model == model && record.model_instance == n;
    if (!taken) return n;
  }
}

ULONG counter_ticks_per_cycle(LONGLONG frequency) {
  // One bus cycle is 125 microseconds, so ticks = frequency * 125 / 1,000,000. Multiplying first
  // in 64 bits keeps the precision. A 10,000,000 Hz counter gives 1250.
  return ULONG(ULONGLONG(frequency) * 125 / 1'000'000);
}

// ---- arrival and removal -------------------------------------------------------------------

NTSTATUS device_arrival(SystemObject& sys, PDEVICE_OBJECT target, ULONG* slot,
                        PUNICODE_STRING service_path, PDEVICE_OBJECT pdo, ULONG* generation) {
  ULONGLONG guid = 0;
  // Without the bus-information block there is no identity: register nothing.
  const NTSTATUS rom = read_guid(target, &guid);
  if (!NT_SUCCESS(rom)) return rom;

  // The lookup for an existing entry and the filling of a slot happen under the dispatch lock,
  // which reconfigure_queue below also requires.
  ConfigDispatchLock lock(sys);
  // A target already registered only reports its slot: the count, the queueing and the events are
  // skipped.
  for (ULONG i = 0; i < kDevices; ++i) {
    if (sys.devices[i].target == target) {
      *slot = i;
      return STATUS_SUCCESS;
    }
  }
  {
    kit::MutexGuard table(*sys.table_mutex);
    sys.service_path = service_path;
    ULONG free_slot = kSlotNone;
    // A requested slot out of range, or held by another target, falls back to the first free slot.
    if (*slot < kDevices && sys.devices[*slot].target == nullptr) {
      free_slot = *slot;  // a restarted device keeps its slot
    } else if (!NT_SUCCESS(device_slot_free(sys, &free_slot))) {
      *slot = kSlotNone;
      return STATUS_UNSUCCESSFUL;
    }
    *slot = free_slot;
    const ULONG model = kova::guid_model(guid);
    // Worked out before record.target is set, so the arriving device does not count its own slot.
    const ULONG instance = model_instance_free(sys, model);
    DEVICE_RECORD& record = sys.devices[free_slot];
    record.target = target;
    record.pdo = pdo;
    record.generation = generation;
    record.state = kDeviceStateActive;
    record.midi_in_child = record.midi_out_child = 0;
    // The claim generation starts at kClaimNever, so the first discovery does not take an earlier
    // claim as still valid.
    record.claim_generation = kClaimNever;
    discovery_retry(record);
    record.guid64 = guid;
    record.model = model;
    record.model_instance = instance;
    ++sys.device_count;
  }
  LARGE_INTEGER frequency;
  KeQueryPerformanceCounter(&frequency);
  // Recomputed on each arrival from the current performance-counter frequency.
  sys.counter_ticks_per_cycle = counter_ticks_per_cycle(frequency.QuadPart);
  reconfigure_queue(sys);
  if (sys.asio_open != 0) sys.services->asio_reset_request(sys);
  sys.services->parent_prefix_fix(sys, *slot);
  sys.arrival_pending = 1;
  client_event_set(sys, kBusNotificationDeviceArrived);
  sys.children_rebuild = 1;
  return STATUS_SUCCESS;
}

ULONG device_removal(SystemObject& sys, ULONG slot) {
  DriverServices& services = *sys.services;
  // Nothing may still run on the streams: set the byte, wait for completions and MIDI calls.
  shared_store(sys.reconfiguring, 1, std::memory_order_seq_cst);
  // Polls each millisecond with no time limit until no completion, MIDI call or wave call is still
  // running.
  while (shared_load(sys.completions_running, std::memory_order_seq_cst) != 0 ||
         shared_load(sys.midi_calls, std::memory_order_seq_cst) != 0 ||
         shared_load(sys.wave_calls, std::memory_order_seq_cst) != 0)
    delay(kOneMillisecond);
  isoch_watchdogs_cancel(sys);
  DEVICE_RECORD& record = sys.devices[slot];
  const bool in_use = record.target != nullptr;
  // Marked first: the device's streams go now even when the bus driver refuses to stop them.
  if (in_use) record.state = kDeviceStateRemoved;
  services.streams_stop_all(sys);
  services.streams_flush_staging(sys);
  // A quarter-second pause between stopping and flushing the streams and destroying them.
  delay(kOneSecond / 4);
  const ULONG destroyed = services.streams_destroy_all(sys);

  // Every child of the slot goes (MIDI children, and an audio child left on it).
  if (in_use && sys.driver != nullptr) children_parent_removed(*sys.driver, sys, slot);
  if (sys.asio_open != 0) services.asio_reset_request(sys);
  // The address range and the handles are released before the record is zeroed, because zeroing
  // would lose the pointers to them.
  address_range_free(record);
  device_handles_release(sys, record);
  {
    kit::MutexGuard table(*sys.table_mutex);
    if (in_use) {
      // Zeroing nulls target, which makes the slot free for device_slot_free.
      std::memset(&record, 0, sizeof(record));
      --sys.device_count;
    }
  }
  sys.children_rebuild = 1;
  // After the last device goes, only the removal event is raised: nothing is queued and
  // removal_pending stays unset.
  if (sys.device_count == 0) {
    client_event_set(sys, kBusNotificationDeviceRemoved);
    return destroyed;
  }
  // With surprise removals outstanding, a reconfiguration is queued even if one is already
  // pending; otherwise the remaining devices get a teardown.
  if (sys.surprise_removals != 0)
    reconfigure_queue_always(sys);
  else
    teardown_queue(sys);
  sys.removal_pending = 1;
  return destroyed;
}

// ---- work items ------------------------------------------------------------------------------

void reconfigure_queue_always(SystemObject& sys, bool ready_cleared) {
  // Ready is cleared before the allocation, so a failed allocation leaves ready cleared and
  // reconfigure_pending unchanged.
  if (!ready_cleared) client_ready_clear(sys);
  WorkItem* block = work_item_allocate(reconfigure_work, &sys);
  if (block == nullptr) return;
  // The flag is set before queueing, so it is already set when the work item runs.
  shared_store(sys.reconfigure_pending, 1);
  work_item_queue(block);
}

void reconfigure_queue(SystemObject& sys, bool ready_cleared) {
  if (!sys.dispatch_mutex->owned())
    kern::verifier_stop("reconfigure_queue without the dispatch mutex");
  // A pass that is queued but not started will still read the change. Only a running pass needs
  // reconfigure_again set.
  if (sys.reconfigure_pending) {
    // The pass under way may already have read what changed: it queues one more at its end.
    if (sys.pass_running) sys.reconfigure_again = 1;
    return;
  }
  reconfigure_queue_always(sys, ready_cleared);
}

void teardown_queue(SystemObject& sys, bool ready_cleared) {
  if (!ready_cleared) client_ready_clear(sys);
  WorkItem* block = work_item_allocate(teardown_work, &sys);
  if (block == nullptr) return;
  // Incremented only once the block exists, so a failed allocation never leaves the counter
  // raised.
  InterlockedIncrement(&sys.teardowns_outstanding);
  work_item_queue(block);
}

// ---- clients' events -------------------------------------------------------------------------

void client_event_set(SystemObject& sys, ULONG event) {
  sys.services->client_event_set(sys, event);
}
void client_ready_clear(SystemObject& sys) {
  sys.services->client_ready_clear(sys);
}

void bus_reset_followup(SystemObject& sys) {
  // The lock covers the retries and reconfigure_queue, which checks that the dispatch mutex is
  // owned.
  ConfigDispatchLock lock(sys);
  // A reset may have mended a device left out for failing discovery: it tries again.
  for (DEVICE_RECORD& record : sys.devices) discovery_retry(record);
  client_event_set(sys, kBusNotificationBusReset);
  if (sys.device_count != 0) reconfigure_queue(sys);
}

}  // namespace orvane
