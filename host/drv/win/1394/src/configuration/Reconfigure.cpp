#include "Reconfigure.h"

#include <cstring>

#include "Bus1394.h"
#include "ChildRegistry.h"
#include "Children.h"
#include "Clock.h"
#include "DeviceTable.h"
#include "Discovery.h"
#include "DiscoveryFailure.h"
#include "Interface.h"
#include "IsochStream.h"
#include "IsochStreamInternal.h"
#include "IsochStreams.h"
#include "Routing.h"
#include "Services.h"
#include "Settings.h"
#include "WorkItem.h"
#include "kernel/emu/Kernel.h"
#include "kernel/pnp.h"
#include "kit/Mutex.h"
#include "kova/registers.h"

namespace orvane {

namespace {

constexpr LONGLONG kHalfSecond = kOneSecond / 2;
constexpr LONGLONG kQuarterSecond = kOneSecond / 4;

// Stops and destroys the streams of one device: it is taken out of the pass.
void streams_take_out(SystemObject& sys, ULONG slot) {
  for (ULONG kind : {kStreamTalk, kStreamListen}) {
    for (ULONG k = 0; k < kStreams; ++k) {
      IsochStream* stream = isoch_stream_at(sys, k, kind);
      if (stream == nullptr || stream->slot != slot) continue;
      isoch_stream_stop(sys, k, kind);
      isoch_stream_destroy(sys, k, kind);
    }
  }
}

// Packets per talk data descriptor: the smallest number any talk stream of this pass allows, so
// one geometry serves them all.
ULONG packets_per_talk_descriptor(SystemObject& sys) {
  ULONG k = kTalkPacketsPerDescriptorMax;
  for (const DEVICE_RECORD& record : sys.devices) {
    if (!device_active(record)) continue;
    for (ULONG e = 0; e < record.rx_count && e < kKovaRxCountMax; ++e) {
      const ULONG allowed = talk_packets_per_descriptor(
          sys.sample_rate_hz, record.rx_entries[e].audio_channels, record.rx_entries[e].midi_ports);
      if (allowed != 0 && allowed < k) k = allowed;
    }
  }
  return k;
}
constexpr int kChildChecks = 11;

enum class Exit { None, End, Teardown };

bool registry_ready() {
  UNICODE_STRING name = RTL_CONSTANT_STRING(kRegistryReadyKey);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  HANDLE key;
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return false;
  ZwClose(key);
  return true;
}

void wait_engines_idle(SystemObject& sys) {
  while (shared_load(sys.completions_running, std::memory_order_seq_cst) != 0 ||
         shared_load(sys.midi_calls, std::memory_order_seq_cst) != 0 ||
         shared_load(sys.wave_calls, std::memory_order_seq_cst) != 0)
    delay(kOneMillisecond);
}

// Stops and destroys every stream: the byte first, then nothing may still run on them.
void streams_quiesce_and_destroy(SystemObject& sys) {
  DriverServices& services = *sys.services;
  // Sequentially consistent with the counts read next: a completion either sees the byte or
  // is counted.
  shared_store(sys.reconfiguring, 1, std::memory_order_seq_cst);
  wait_engines_idle(sys);
  isoch_watchdogs_cancel(sys);
  services.streams_stop_all(sys);
  delay(kQuarterSecond);
  services.streams_flush_staging(sys);
  services.streams_destroy_all(sys);
}

// Waits (at most 11 checks, 0.25 s apart) until no dropped child of the kind still exists.
bool dropped_child_gone(SystemObject& sys, bool (*lingers)(FirewireDriver&)) {
  for (int found = 0;;) {
    const bool still = lingers(*sys.driver);
    if (still && ++found >= kChildChecks) return false;
    delay(kQuarterSecond);
    if (!still) return true;
  }
}

// Step 10: the audio child goes, and the pass waits until the PnP manager has removed it.
Exit audio_child_drop_and_wait(SystemObject& sys) {
  bool dropped = false;
  if (!NT_SUCCESS(child_audio_drop(*sys.driver, sys, &dropped))) return Exit::Teardown;
  if (dropped && !dropped_child_gone(sys, child_audio_lingers))
    return Exit::Teardown;
  if (sys.surprise_removals != 0) return Exit::Teardown;
  return Exit::None;
}

// Opens the device's interface for the length of the pass.
NTSTATUS pin(DEVICE_RECORD& record) {
  PWSTR list = nullptr;
  NTSTATUS status = IoGetDeviceInterfaces(&device_interface_guid(), record.pdo,
                                          DEVICE_INTERFACE_INCLUDE_NONACTIVE, &list);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, list);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &link, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK iosb;
  status = ZwCreateFile(&record.pin_handle, GENERIC_READ, &attributes, &iosb, nullptr,
                        FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE,
                        nullptr, 0);
  ExFreePool(list);
  return status;
}

// A device whose `owner` holds another host's value is left alone: no writes, no master, no
// acceptance to wait for. Read before anything is written to the devices.
void foreign_owners_settle(SystemObject& sys) {
  for (DEVICE_RECORD& record : sys.devices) {
    if (!device_active(record)) continue;
    const ULONG generation = __atomic_load_n(record.generation, __ATOMIC_ACQUIRE);
    if (record.claim_generation == generation && record.notify_mdl != nullptr) continue;
    ULONGLONG owner = 0;
    if (!NT_SUCCESS(host_address_read(record)) || !NT_SUCCESS(owner_read(record, &owner)))
      continue;  // discovery will find and report the failure
    const ULONG own_node = (record.host_bus & 0x3FF) << 6 | (record.host_node & 0x3F);
    // This host's own claim from before a reset carries its old node number but the range it
    // still holds.
    const bool own_claim = record.notify_mdl != nullptr && owner == record.claimed_owner;
    if (owner != kVESK_KOVA_NO_OWNER && !own_claim && (owner >> 48) != own_node)
      record.state = kDeviceStateOwnedElsewhere;
  }
}

Exit sections_read(SystemObject& sys) {
  for (DEVICE_RECORD& record : sys.devices) {
    if (record.target == nullptr || record.state == kDeviceStateDisabled ||
        record.state == kDeviceStateRemoved || record.left_out)
      continue;
    if (!NT_SUCCESS(register_read_quadlets(record, 0, sizeof(record.sections), record.sections)))
      return Exit::Teardown;
    const ULONG global_size = record.sections[1];
    if (global_size < kKovaGlobalMinQuadlets) return Exit::Teardown;
    std::memset(record.global, 0, sizeof(record.global));
    const ULONGLONG size_bytes = 4ull * global_size;
    const ULONG bytes = size_bytes < kGlobalCopyBytes ? ULONG(size_bytes) : kGlobalCopyBytes;
    ULONG at = 0;
    if (!NT_SUCCESS(global_field_offset(record, 0, &at)) ||
        !NT_SUCCESS(register_read_quadlets(record, at, bytes, record.global)))
      return Exit::Teardown;
  }
  return Exit::None;
}

ULONG first_free(IsochStream** table) {
  for (ULONG i = 0; i < kStreams; ++i)
    if (table[i] == nullptr) return i;
  return kStreams;
}

// Steps 22: one host stream per device entry; a device whose stream cannot be made is taken out.
Exit streams_create(SystemObject& sys) {
  DriverServices& services = *sys.services;
  for (ULONG slot = 0; slot < kDevices; ++slot) {
    DEVICE_RECORD& record = sys.devices[slot];
    if (!device_active(record)) continue;
    for (int pass = 0; pass < 2 && device_active(record); ++pass) {
      const bool talk = pass == 0;
      const ULONG entries = talk ? record.rx_count : record.tx_count;
      const ULONG kind = talk ? kStreamTalk : kStreamListen;
      IsochStream** table = talk ? sys.talk() : sys.listen();
      for (ULONG e = 0; e < entries; ++e) {
        // An entry without audio (MIDI only) gets no stream; the device's other entries do.
        // (Counts beyond the caches are the stream layer's to refuse.)
        if (e < kKovaRxCountMax &&
            (talk ? record.rx_entries[e].audio_channels : record.tx_entries[e].audio_channels) == 0)
          continue;
        const ULONG index = first_free(table);  // freed indexes are used again
        if (index >= kStreams || !NT_SUCCESS(services.stream_create(sys, slot, e, index, kind))) {
          record.state = kDeviceStateStreamFailed;
          streams_take_out(sys, slot);
          owner_drop(sys, slot);
          break;
        }
        if (table[index] == nullptr) continue;  // an entry with neither audio nor MIDI
        if (!NT_SUCCESS(stream_channel_write(sys, index, kind))) return Exit::End;
      }
    }
  }
  return Exit::None;
}

Exit tables_build(SystemObject& sys) {
  for (const DEVICE_RECORD& record : sys.devices)
    if (device_active(record)) channel_totals(sys, record);
  stream_order(sys);
  sys.wdm_render_channels = sys.wdm_capture_channels = 0;
  for (int side = 0; side < 2; ++side) {
    const ULONG kind = side == 0 ? kStreamTalk : kStreamListen;
    IsochStream** table = side == 0 ? sys.talk() : sys.listen();
    ULONG position = 0;
    for (ULONG k = 0; k < kStreams && table[k] != nullptr; ++k) {
      if (!NT_SUCCESS(channel_names_build(sys, &position, k, kind))) return Exit::End;
      routing_default_append(sys, kind, k);
    }
  }
  if (!NT_SUCCESS(speaker_routing(sys))) {
    sys.children_rebuild = 1;
    return Exit::End;
  }
  return Exit::None;
}

Exit audio_child_create(SystemObject& sys, ULONG wdm_enable) {
  if (sys.children_rebuild && wdm_enable != 0 && sys.device_count != 0 &&
      (sys.wdm_render_channels != 0 || sys.wdm_capture_channels != 0) &&
      !NT_SUCCESS(child_audio_create(*sys.driver, sys, child_registry_entries)))
    return Exit::Teardown;
  return Exit::None;
}

Exit midi_children_create(SystemObject& sys, bool* midi_created) {
  if (sys.device_count == 0) return Exit::None;
  // A dropped MIDI child the PnP manager still holds would share its replacement's path.
  if (!dropped_child_gone(sys, child_midi_lingers)) return Exit::Teardown;
  sys.children_rebuild = 0;
  for (ULONG slot = 0; slot < kDevices; ++slot) {
    DEVICE_RECORD& record = sys.devices[slot];
    if (!device_active(record)) continue;
    for (bool input : {true, false}) {
      bool created = false;
      if (!NT_SUCCESS(child_midi_create(*sys.driver, sys, slot, input, &created))) {
        sys.children_rebuild = 1;
        return Exit::End;
      }
      *midi_created |= created;
    }
  }
  return Exit::None;
}

// Step 34: every active device enabled, its listen streams started on one common cycle.
Exit devices_start(SystemObject& sys) {
  DEVICE_RECORD& master = sys.devices[sys.master_slot < kDevices ? sys.master_slot : 0];
  IRB irb;
  std::memset(&irb, 0, sizeof(irb));
  irb.FunctionNumber = REQUEST_ISOCH_QUERY_CYCLE_TIME;
  if (!NT_SUCCESS(bus_request(master.target, irb))) return Exit::Teardown;
  const ULONG start = start_cycle_time(cycle_time_value(irb.u.IsochQueryCycleTime.CycleTime));
  sys.services->engine_reset(sys);
  shared_store(sys.reconfiguring, 0);
  for (ULONG slot = 0; slot < kDevices; ++slot) {
    DEVICE_RECORD& record = sys.devices[slot];
    if (!device_active(record)) continue;
    ULONG enable_offset = 0;
    ULONG enable = 1;
    if (!NT_SUCCESS(global_field_offset(record, kKovaGlobalStreamEnable, &enable_offset)) ||
        !NT_SUCCESS(register_write_quadlets(record, enable_offset, 4, &enable)) ||
        !NT_SUCCESS(register_read_quadlets(record, enable_offset, 4, &enable)))
      return Exit::Teardown;
    record.streaming = 1;
    // The device's own listen streams: an entry without a stream leaves no gap in the table.
    for (ULONG k = 0; k < kStreams; ++k) {
      const IsochStream* s = sys.listen()[k];
      if (s == nullptr || s->slot != slot) continue;
      if (!NT_SUCCESS(isoch_stream_start(sys, k, kStreamListen, start))) return Exit::Teardown;
      sys.stream_start_times[kStreams + k] = start;
    }
  }
  return Exit::None;
}

// The device in `slot` is active and has a listen stream of this pass.
bool has_listen_stream(const SystemObject& sys, ULONG slot) {
  if (slot >= kDevices || !device_active(sys.devices[slot])) return false;
  for (ULONG k = 0; k < kStreams; ++k)
    if (const IsochStream* s = sys.streams[kStreams + k]; s != nullptr && s->slot == slot)
      return true;
  return false;
}

// The chosen master cannot clock anything: it is out, or it has no listen stream.
bool master_unserved(const SystemObject& sys) {
  return !has_listen_stream(sys, sys.master_slot);
}

// Steps 12-22: clock, discovery and the streams, with the masters in `refused` passed over.
Exit clock_and_streams(SystemObject& sys, ULONG refused, ULONG* wdm_enable, bool* ac3_capable) {
  DriverServices& services = *sys.services;
  clock_defaults(sys);
  for (DEVICE_RECORD& record : sys.devices) {
    if (record.target == nullptr) continue;
    settings_device_state_read(sys.service_path, record.guid64, &record.state);
    if (record.left_out && record.state != kDeviceStateDisabled)
      record.state = kDeviceStateStreamFailed;
  }
  if (sections_read(sys) == Exit::Teardown) return Exit::Teardown;
  foreign_owners_settle(sys);
  master_choose(sys, refused);
  master_clock_read(sys);
  rate_choose(sys);
  if (!NT_SUCCESS(clock_select_all(sys))) return Exit::Teardown;

  services.engine_reset(sys);
  sys.input_channels = sys.output_channels = 0;
  shared_store(sys.clock_accept_pending, 0);
  *wdm_enable = kDefaultWdmEnable;
  if (!NT_SUCCESS(
          settings_read(sys.service_path, kSettingWdmEnable, wdm_enable, kDefaultWdmEnable)))
    return Exit::End;
  for (ULONG slot = 0; slot < kDevices; ++slot) {
    DEVICE_RECORD& record = sys.devices[slot];
    if (record.target == nullptr || record.state == kDeviceStateDisabled ||
        record.state == kDeviceStateOwnedElsewhere || record.left_out)
      continue;
    const DISCOVERY_FAILURE before = record.discovery_failure;
    const NTSTATUS status = device_discover(sys, record, slot);
    if (NT_SUCCESS(status)) {
      record.state = kDeviceStateActive;
    } else if (record.state != kDeviceStateOwnedElsewhere &&
               !discovery_failure_settle(record, before)) {
      // A fresh start may find it well; failing alike again leaves it out.
      return Exit::Teardown;
    }
  }
  *ac3_capable = ac3_capable_scan(sys);
  timing_from_operation_mode(sys, packets_per_talk_descriptor(sys));
  sys.talk_packets_total = sys.talk_packets_per_list * sys.talk_lists;
  sys.listen_buffers = sys.listen_packets_per_list * sys.listen_lists;
  return streams_create(sys);
}

// A device that stops streaming without leaving (owned elsewhere, or its streams failed) keeps
// no MIDI children, and an audio child made on another master is made again: both would
// otherwise stay on what no longer streams. The rebuild flag covers the audio child.
Exit children_of_idle_devices_drop(SystemObject& sys, ULONG previous_master) {
  DriverServices& services = *sys.services;
  bool stale = sys.master_slot != previous_master;
  for (ULONG slot = 0; slot < kDevices; ++slot) {
    DEVICE_RECORD& record = sys.devices[slot];
    if (record.target == nullptr || device_active(record)) continue;
    stale |= record.streaming != 0;
    record.streaming = 0;
    if (record.midi_in_child) services.child_midi_drop(sys, slot, true);
    if (record.midi_out_child) services.child_midi_drop(sys, slot, false);
  }
  if (!stale || sys.children_rebuild) return Exit::None;
  sys.children_rebuild = 1;
  return audio_child_drop_and_wait(sys);
}

// The arrival and removal events a pass owes its clients once it has taken the devices in.
void device_events_set(SystemObject& sys) {
  if (sys.arrival_pending) {
    client_event_set(sys, kBusNotificationDeviceArrived);
    sys.arrival_pending = 0;
  }
  if (sys.removal_pending) {
    client_event_set(sys, kBusNotificationDeviceRemoved);
    sys.removal_pending = 0;
  }
}

// Steps 2-34; returns how the pass ends.
Exit reconfigure_steps(SystemObject& sys) {
  DriverServices& services = *sys.services;
  if (sys.device_count == 0 || sys.surprise_removals != 0) return Exit::Teardown;
  delay(kHalfSecond);
  if (!registry_ready()) return Exit::Teardown;
  streams_quiesce_and_destroy(sys);

  for (ULONG slot = 0; slot < kDevices; ++slot) {
    DEVICE_RECORD& record = sys.devices[slot];
    if (record.target == nullptr) continue;
    if (record.drop_midi_out) services.child_midi_drop(sys, slot, false);
    record.drop_midi_out = 0;
    if (record.drop_midi_in) services.child_midi_drop(sys, slot, true);
    record.drop_midi_in = 0;
  }
  if (sys.children_rebuild)
    if (Exit e = audio_child_drop_and_wait(sys); e != Exit::None) return e;
  for (DEVICE_RECORD& record : sys.devices) {
    if (record.target == nullptr || record.state == kDeviceStateRemoved) continue;
    if (!NT_SUCCESS(pin(record))) {
      record.state = kDeviceStateFailed;
      return Exit::End;
    }
  }
  const ULONG previous_master = sys.master_slot;
  ULONG wdm_enable = kDefaultWdmEnable;
  bool ac3_capable = false;
  // Steps 12-22. A master that ends without a listen stream (its streams did not fit, or it fell
  // out) would leave every device without a clock: the steps run again with the next device that
  // can stream as master, at most once per device.
  for (ULONG refused = 0;;) {
    if (Exit e = clock_and_streams(sys, refused, &wdm_enable, &ac3_capable); e != Exit::None)
      return e;
    if (!master_unserved(sys)) break;
    refused |= 1u << sys.master_slot;
    bool other = false;
    for (ULONG slot = 0; slot < kDevices; ++slot)
      other |= !(refused & (1u << slot)) && has_listen_stream(sys, slot);
    if (!other) break;
    streams_quiesce_and_destroy(sys);
  }
  if (Exit e = children_of_idle_devices_drop(sys, previous_master); e != Exit::None) return e;
  sys.engine.talk_streams = first_free(sys.talk());
  sys.engine.listen_streams = first_free(sys.listen());
  if (Exit e = tables_build(sys); e != Exit::None) return e;
  // The routing starts the render map afresh: an open render client keeps its staging layout.
  if (sys.wdm_openers[kWdmRender] != nullptr) render_map_fill(sys);
  if (Exit e = audio_child_create(sys, wdm_enable); e != Exit::None) return e;
  // Every pass settles the AC-3 routes (a route of an earlier pass must not survive), before the
  // MIDI children: the MIDI-out child depends on the AC-3 slot.
  ULONG ac3_slot = kSlotNone;
  shared_store(sys.ac3_slot, kSlotNone);
  if (!NT_SUCCESS(ac3_routing(sys, &ac3_slot)) && ac3_capable) {
    sys.children_rebuild = 1;
    return Exit::End;
  }
  shared_store(sys.ac3_slot, ac3_slot);
  bool midi_created = false;
  if (Exit e = midi_children_create(sys, &midi_created); e != Exit::None) return e;
  if ((wdm_enable != 0 && sys.device_count != 0) || midi_created)
    for (const DEVICE_RECORD& record : sys.devices)
      if (device_active(record)) IoInvalidateDeviceRelations(record.pdo, BusRelations);
  sys.master_listen_stream = kStreams;
  for (ULONG k = 0; k < kStreams && sys.listen()[k] != nullptr; ++k) {
    if (sys.listen()[k]->slot == sys.master_slot) {
      sys.master_listen_stream = k;
      break;
    }
  }
  ac3_enable_write(sys, sys.wdm_ac3_open != 0);

  const bool master_active =
      sys.master_slot < kDevices && device_active(sys.devices[sys.master_slot]);
  // Nothing can start without the master; no other device could take the clock either (see
  // above), so a fresh start would end the same way: the next event tries again.
  // The clients still learn of the arrivals and removals this pass took in.
  if (!master_active) {
    device_events_set(sys);
    return Exit::End;
  }
  if (Exit e = devices_start(sys); e != Exit::None) return e;
  device_events_set(sys);
  return Exit::None;
}

}  // namespace

void reconfigure(SystemObject& sys) {
  sys.config_mutex->lock();
  sys.dispatch_mutex->lock();
  // The streams are left alone from here on; their watchdogs would take that for a stall.
  isoch_streams_quiesce(sys);
  sys.pass_running = 1;
  const Exit exit = reconfigure_steps(sys);
  sys.pass_running = 0;
  for (DEVICE_RECORD& record : sys.devices) {
    if (record.pin_handle != nullptr) {
      ZwClose(record.pin_handle);
      record.pin_handle = nullptr;
    }
  }
  client_event_set(sys, kBusNotificationInterfaceReady);
  if (exit == Exit::Teardown) {
    shared_store(sys.reconfiguring, 1);
    teardown_queue(sys);
  }
  shared_store(sys.reconfigure_pending, 0);
  ++sys.passes_completed;
  if (sys.reconfigure_again && exit != Exit::Teardown) {
    sys.reconfigure_again = 0;
    reconfigure_queue(sys);
  }
  sys.reconfigure_again = 0;
  sys.dispatch_mutex->unlock();
  sys.config_mutex->unlock();
}

void teardown(SystemObject& sys) {
  DriverServices& services = *sys.services;
  while (!registry_ready()) delay(2 * kOneSecond);
  delay(2 * kOneSecond);
  if (sys.asio_open != 0) services.asio_reset_request(sys);
  if (sys.device_count == 0) services.child_audio_drop_unused(sys);
  while (shared_load(sys.surprise_removals) != 0) delay(2 * kOneSecond);
  sys.config_mutex->lock();
  sys.dispatch_mutex->lock();
  if (sys.device_count == 0) {
    if (sys.removal_pending) {
      client_event_set(sys, kBusNotificationDeviceRemoved);
      sys.removal_pending = 0;
    }
    shared_store(sys.reconfigure_pending, 0);
  } else {
    reconfigure_queue(sys);
  }
  InterlockedDecrement(&sys.teardowns_outstanding);
  ++sys.teardowns_completed;
  sys.dispatch_mutex->unlock();
  sys.config_mutex->unlock();
}

NTSTATUS stop_for_rate_change(SystemObject& sys) {
  if (!sys.config_mutex->owned() || !sys.dispatch_mutex->owned())
    kern::verifier_stop("stop_for_rate_change needs the configuration and dispatch mutexes");
  sys.children_rebuild = 1;
  streams_quiesce_and_destroy(sys);
  bool dropped = false;
  if (sys.master_slot < kDevices && device_active(sys.devices[sys.master_slot]))
    child_audio_drop(*sys.driver, sys, &dropped);
  if (!dropped) return STATUS_SUCCESS;
  ULONG active_devices = 0;
  for (const DEVICE_RECORD& record : sys.devices) active_devices += device_active(record);
  for (ULONG i = 0; i < active_devices; ++i) delay(2 * kOneSecond);
  return child_audio_lingers(*sys.driver) ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
}

}  // namespace orvane
