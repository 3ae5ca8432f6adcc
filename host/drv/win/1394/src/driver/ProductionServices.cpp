// The services as far as they are built; see ProductionServices.h.
#include "ProductionServices.h"

#include <cstring>

#include "Bus1394.h"
#include "ChildRegistry.h"
#include "Children.h"
#include "Control.h"
#include "DeviceTable.h"
#include "Engines.h"
#include "Discovery.h"
#include "FirewireDriver.h"
#include "IsochStreamInternal.h"
#include "IsochStreams.h"
#include "Reconfigure.h"
#include "orvane/format/rates.h"
#include "Routing.h"
#include "Staging.h"
#include "WorkItem.h"
#include "kit/Mutex.h"
#include "kova/registers.h"

namespace orvane {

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
  if (slot >= kDevices) return;
  s.devices[slot].claim_generation = kClaimNever;
  reconfigure_queue(s);
}

void ProductionServices::bus_reset_followup(SystemObject& s) {
  orvane::bus_reset_followup(s);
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

constexpr LONGLONG kAsioResetDelay100ns = kOneSecond / 2;

// Requests within the 0.5 s give one signal: the flag is set until the timer fires.
void ProductionServices::asio_reset_request(SystemObject& s) {
  if (InterlockedExchange(reinterpret_cast<volatile LONG*>(&s.reset_pending), 1) != 0) return;
  LARGE_INTEGER due;
  due.QuadPart = -kAsioResetDelay100ns;
  KeSetTimer(&s.reset_timer, due, &s.reset_dpc);
}
void ProductionServices::streams_stop_all(SystemObject& s) {
  isoch_streams_stop_all(s);
}
void ProductionServices::streams_flush_staging(SystemObject& sys) {
  staging_complete_all(sys);
}
ULONG ProductionServices::streams_destroy_all(SystemObject& s) {
  return isoch_streams_destroy_all(s);
}

NTSTATUS ProductionServices::device_control(SystemObject& s, PIRP irp) {
  return control_dispatch(s, irp);
}

void ProductionServices::asio_file_closed(SystemObject& s, PFILE_OBJECT file) {
  orvane::asio_file_closed(s, file);
}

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

NTSTATUS ProductionServices::child_dispatch(FirewireDriver& driver, PDEVICE_OBJECT child,
                                            PIRP irp) {
  return orvane::child_dispatch(driver, child, irp);
}

// ---- rebuild, teardown and children ----------------------------------------------------------

void ProductionServices::reconfigure(SystemObject& s) {
  orvane::reconfigure(s);
}
void ProductionServices::teardown(SystemObject& s) {
  orvane::teardown(s);
}

void ProductionServices::parent_prefix_fix(SystemObject& s, ULONG slot) {
  orvane::parent_prefix_fix(s, slot);
}
void ProductionServices::child_midi_drop(SystemObject& s, ULONG slot, bool input) {
  orvane::child_midi_drop(*s.driver, s, slot, input);
}
void ProductionServices::child_audio_drop_unused(SystemObject& s) {
  orvane::child_audio_drop_unused(*s.driver, s);
}



NTSTATUS ProductionServices::entry_changed(SystemObject&, DEVICE_RECORD& record, bool tx,
                                           ULONG index, bool* changed) {
  return tx ? tx_entry_changed(record, index, changed) : rx_entry_changed(record, index, changed);
}

// The master's timing moved: every transmit stream resynchronises, from the first up to the first
// empty entry of the transmit table (and no further: the receive table is not part of it), and
// the statistics and drift corrections are measured again. The running ASIO clients pause and
// start again on a fresh cycle.
void ProductionServices::timing_changed(SystemObject& s) {
  KIRQL irql;
  KeAcquireSpinLock(&s.resync_lock, &irql);
  for (ULONG k = 0; k < kStreams && s.talk()[k] != nullptr; ++k) s.talk()[k]->resync = 1;
  KeReleaseSpinLock(&s.resync_lock, irql);
  timing_reset(s);
  asio_timing_pause(s);
}

// ---- streams ----------------------------------------------------------------------------------

NTSTATUS ProductionServices::stream_create(SystemObject& s, ULONG slot, ULONG entry, ULONG index,
                                           ULONG kind) {
  return isoch_stream_create(s, slot, entry, index, kind);
}
// A new configuration measures the master afresh: no history, no alignment, no statistics.
void ProductionServices::engine_reset(SystemObject& s) {
  KIRQL irql;
  KeAcquireSpinLock(&s.syt_stats.lock, &irql);
  // Never 0: it divides.
  s.syt_stats.last_distance = USHORT(format::nominal_syt_distance(s.sample_rate_hz));
  for (ULONG& d : s.syt_stats.distances) d = 0;
  s.syt_stats.index = 0;
  s.syt_stats.last_syt_time = 0;
  KeReleaseSpinLock(&s.syt_stats.lock, irql);
  shared_store(s.history_full, 0);
  shared_store(s.aligned, 0);
  shared_store(s.transmit_started, 0);
  shared_store(s.talk_restarts_queued, 0);
  s.syt_offset = 0;
}


DriverServices& production_services() {
  static ProductionServices services;  // stateless: one instance serves every machine
  return services;
}

}  // namespace orvane
