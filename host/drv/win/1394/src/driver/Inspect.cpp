/*
 * Reads the driver's shared system object for inspection and forwards rate requests to it. Every
 * entry point finds the system object through the control device that owns it, and gets nothing
 * when there is none. The snapshots copy the device table, the bus counters, the streams, the
 * channel and route tables and the child list into plain vectors and strings. request_rate is the
 * only entry point that changes anything, and it takes the dispatch mutex first.
 */
#include "orvane/Inspect.h"

#include "Control.h"
#include "ControlDevice.h"
#include "DeviceTable.h"
#include "Discovery.h"
#include "DiscoveryFailure.h"
#include "FirewireDriver.h"
#include "IsochStream.h"
#include "kit/Mutex.h"

namespace orvane {

namespace {

// Null when the object is null, is not a FirewireDriver, or has no control device yet or any more.
// Callers then return an empty snapshot or a failure.
SystemObject* system_of(PDRIVER_OBJECT object) {
  auto* driver = object ? dynamic_cast<FirewireDriver*>(kit::Driver::from(object)) : nullptr;
  if (driver == nullptr || driver->control() == nullptr) return nullptr;
  return &driver->control()->sys();
}

template <typename Entry>
EntrySnapshot entry_of(const Entry& e) {
  // Only the first kNameSlots names are copied, even when the entry reports more audio channels.
  EntrySnapshot s{e.audio_channels, e.midi_ports, e.iso_channel, {}};
  for (ULONG c = 0; c < e.audio_channels && c < kNameSlots; ++c)
    s.names.emplace_back(slot_name(e.names[c]));
  return s;
}

}  // namespace

std::vector<DeviceSnapshot> snapshot_devices(PDRIVER_OBJECT object) {
  std::vector<DeviceSnapshot> out;
  const SystemObject* sys = system_of(object);
  if (sys == nullptr) return out;
  for (ULONG slot = 0; slot < kDevices; ++slot) {
    const DEVICE_RECORD& r = sys->devices[slot];
    // A slot with no target holds no device and is left out, so snapshot indices can skip numbers.
    // Each snapshot keeps its real slot.
    if (r.target == nullptr) continue;
    DeviceSnapshot d{
        slot, r.guid64, r.model, r.model_instance, r.state, r.pdo, std::string(cached_nickname(r)),
        {},   {},       {}};
    // At most four entries per direction are copied, whatever tx_count or rx_count says.
    for (ULONG i = 0; i < r.tx_count && i < 4; ++i) d.tx.push_back(entry_of(r.tx_entries[i]));
    for (ULONG i = 0; i < r.rx_count && i < 4; ++i) d.rx.push_back(entry_of(r.rx_entries[i]));
    // discovery_failure_describe fills a 160-byte buffer, and its text becomes left_out.
    char why[160];
    discovery_failure_describe(r, why, sizeof(why));
    d.left_out = why;
    out.push_back(std::move(d));
  }
  return out;
}

BusSnapshot snapshot_bus(PDRIVER_OBJECT object) {
  BusSnapshot bus;
  SystemObject* sys = system_of(object);
  if (sys == nullptr) return bus;
  bus.present = true;
  bus.master_slot = sys->master_slot;
  // A master_slot outside the table, such as kSlotNone, gives a GUID of 0.
  bus.master_guid = sys->master_slot < kDevices ? sys->devices[sys->master_slot].guid64 : 0;
  bus.rate_hz = sys->sample_rate_hz;
  bus.rate_index = sys->rate_index;
  bus.clock_source = sys->clock_source;
  const BUS_COUNTERS& counts = sys->engine.counters;
  // Each counter's index is its distance in ULONGs from watchdog_expiries. If those five fields
  // sat at offsets 0, 1, 2, 3 and 4, they would fill counters[0..4].
  for (const ULONG* counter : {&counts.watchdog_expiries, &counts.transmit_cycle_skips,
                               &counts.receive_dbc_discontinuities, &counts.syt_out_of_window,
                               &counts.asio_acks_missed})
    bus.counters[counter - &counts.watchdog_expiries] = shared_load(*counter);
  bus.render_starved_frames = shared_load(sys->engine.render_starved_frames);
  bus.render_starved_gaps = shared_load(sys->engine.render_starved_gaps);
  bus.capture_overrun_frames = shared_load(sys->engine.capture_overrun_frames);
  bus.capture_overrun_gaps = shared_load(sys->engine.capture_overrun_gaps);
  for (const auto& name : sys->clock_source_names) bus.clock_source_names.emplace_back(name);
  for (int side = 0; side < 2; ++side) {
    IsochStream** table = side == 0 ? sys->talk() : sys->listen();
    // Each side's table is read up to its first null entry. stream_start_times uses the same
    // layout as streams, with talk first, so side * kStreams + k finds the matching time.
    for (ULONG k = 0; k < kStreams && table[k] != nullptr; ++k) {
      const IsochStream& s = *table[k];
      bus.streams.push_back({side == 0 ? "talk" : "listen", k, s.slot, s.entry, s.channel,
                             s.started != 0, sys->stream_start_times[side * kStreams + k],
                             s.packets, s.dropped, shared_load(s.short_frames),
                             shared_load(s.short_gaps)});
    }
  }
  for (ULONG c = 0; c < sys->input_channels && c < kChannels; ++c)
    bus.inputs.emplace_back(sys->input_names[c].name);
  for (ULONG c = 0; c < sys->output_channels && c < kChannels; ++c)
    bus.outputs.emplace_back(sys->output_names[c].name);
  for (ULONG c = 0; c < sys->wdm_render_channels && c < kChannels; ++c)
    bus.render_routes.push_back({sys->render_routes[c].stream, sys->render_routes[c].channel});
  for (ULONG c = 0; c < sys->wdm_capture_channels && c < kChannels; ++c)
    bus.capture_routes.push_back({sys->capture_routes[c].stream, sys->capture_routes[c].channel});
  for (int r = 0; r < 2; ++r)
    bus.ac3_routes[r] = {sys->ac3_routes[r].stream, sys->ac3_routes[r].channel};
  sys->driver->children().for_each([&](CHILD_EXTENSION& child) {
    const char* kind = child.type == kChildTypeAudio ? "audio"
                       : child.kind == kChildMidiIn  ? "midi_in"
                                                     : "midi_out";
    bus.children.push_back({child.pdo, kind, child.device_slot, child_present(child)});
  });
  // The bus counts as busy while a reconfiguration is pending, or while teardowns are outstanding
  // and no surprise removal has been counted.
  bus.busy =
      shared_load(sys->reconfigure_pending) != 0 ||
      (shared_load(sys->teardowns_outstanding) != 0 && shared_load(sys->surprise_removals) == 0);
  bus.reconfigurations = sys->passes_completed;
  bus.teardowns = sys->teardowns_completed;
  bus.restarts = ULONG(shared_load(sys->restarts_run));
  bus.talk_restarts = ULONG(shared_load(sys->talk_restarts_run));
  return bus;
}

NTSTATUS request_rate(PDRIVER_OBJECT object, uint32_t rate_index) {
  SystemObject* sys = system_of(object);
  if (sys == nullptr) return STATUS_UNSUCCESSFUL;
  // The rate change runs under the dispatch mutex, which serialises it against other dispatch
  // work.
  kit::MutexGuard dispatch(*sys->dispatch_mutex);
  return sample_rate_change(*sys, rate_index);
}

}  // namespace orvane
