// The services as far as they are built; see ProductionServices.h.
#include "ProductionServices.h"

#include <cstring>

#include "Bus1394.h"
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
void ProductionServices::asio_reset_fire(SystemObject& s) {
  if (InterlockedExchange(reinterpret_cast<volatile LONG*>(&s.reset_pending), 0) == 0) return;
  for (ASIO_CLIENT& client : s.asio)
    if (client.file != nullptr && client.open && client.reset_event != nullptr)
      KeSetEvent(client.reset_event, IO_NO_INCREMENT, FALSE);
}
void ProductionServices::streams_stop_all(SystemObject& s) {
  isoch_streams_stop_all(s);
}
// The class drivers' staging lists come with the wave data path; nothing is queued before it.
void ProductionServices::streams_flush_staging(SystemObject&) {}
ULONG ProductionServices::streams_destroy_all(SystemObject& s) {
  return isoch_streams_destroy_all(s);
}

NTSTATUS ProductionServices::device_control(SystemObject& s, PIRP irp) {
  return control_dispatch(s, irp);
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

void ProductionServices::parent_prefix_fix(SystemObject&, ULONG) {}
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

void ProductionServices::stream_restart_queue(SystemObject& s) {
  isoch_streams_quiesce(s);
  reconfigure_queue(s);
}

// The master's timing moved: every transmit stream resynchronises, from the first up to the first
// empty entry of the transmit table (and no further: the receive table is not part of it), and
// the statistics and drift corrections are measured again. Pausing ASIO comes with the sessions.
void ProductionServices::timing_changed(SystemObject& s) {
  KIRQL irql;
  KeAcquireSpinLock(&s.resync_lock, &irql);
  for (ULONG k = 0; k < kStreams && s.talk()[k] != nullptr; ++k) s.talk()[k]->resync = 1;
  KeReleaseSpinLock(&s.resync_lock, irql);
  timing_reset(s);
}

// ---- streams ----------------------------------------------------------------------------------

NTSTATUS ProductionServices::stream_create(SystemObject& s, ULONG slot, ULONG entry, ULONG index,
                                           ULONG kind) {
  return isoch_stream_create(s, slot, entry, index, kind);
}
NTSTATUS ProductionServices::stream_start_listen(SystemObject& s, ULONG index, ULONG start) {
  return isoch_stream_start(s, index, kStreamListen, start);
}
void ProductionServices::streams_take_out(SystemObject& s, ULONG slot) {
  for (ULONG kind : {kStreamTalk, kStreamListen}) {
    for (ULONG k = 0; k < kStreams; ++k) {
      IsochStream* stream = isoch_stream_at(s, k, kind);
      if (stream == nullptr || stream->slot != slot) continue;
      isoch_stream_stop(s, k, kind);
      isoch_stream_destroy(s, k, kind);
    }
  }
}
// The smallest number any talk stream of this pass allows, so one geometry serves them all.
ULONG ProductionServices::packets_per_talk_descriptor(SystemObject& s) {
  ULONG k = kTalkPacketsPerDescriptorMax;
  for (const DEVICE_RECORD& record : s.devices) {
    if (!device_active(record)) continue;
    for (ULONG e = 0; e < record.rx_count && e < kKovaRxCountMax; ++e) {
      const ULONG allowed = talk_packets_per_descriptor(
          s.sample_rate_hz, record.rx_entries[e].audio_channels, record.rx_entries[e].midi_ports);
      if (allowed != 0 && allowed < k) k = allowed;
    }
  }
  return k;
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

NTSTATUS ProductionServices::child_audio_drop(SystemObject& s, bool* dropped) {
  return orvane::child_audio_drop(*s.driver, s, dropped);
}
bool ProductionServices::child_audio_lingers(SystemObject& s) {
  return orvane::child_audio_lingers(*s.driver);
}
bool ProductionServices::child_midi_lingers(SystemObject& s) {
  return orvane::child_midi_lingers(*s.driver);
}
NTSTATUS ProductionServices::child_audio_create(SystemObject& s) {
  return orvane::child_audio_create(*s.driver, s, child_enum_entries_none);
}
NTSTATUS ProductionServices::child_midi_create(SystemObject& s, ULONG slot, bool input,
                                               bool* created) {
  return orvane::child_midi_create(*s.driver, s, slot, input, created);
}
void ProductionServices::routing_default_append(SystemObject& s, ULONG kind, ULONG index) {
  orvane::routing_default_append(s, kind, index);
}
NTSTATUS ProductionServices::speaker_routing(SystemObject& s) {
  return orvane::speaker_routing(s);
}
NTSTATUS ProductionServices::ac3_routing(SystemObject& s, ULONG* slot) {
  return orvane::ac3_routing(s, slot);
}

DriverServices& production_services() {
  static ProductionServices services;  // stateless: one instance serves every machine
  return services;
}

}  // namespace orvane
