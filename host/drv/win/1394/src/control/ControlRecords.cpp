// Bus and device records: client counts, version, counters, notification words, the device list
// and the bus state.
#include <cstring>

#include "Control.h"
#include "DeviceTable.h"
#include "Settings.h"
#include "kova/registers.h"
#include "kova/version.h"

namespace orvane {

namespace {

// The packet engines count at DISPATCH_LEVEL with interlocked increments and no lock, so the
// words are read and zeroed atomically too.
ULONG* counter_words(SystemObject& sys) {
  return reinterpret_cast<ULONG*>(&sys.engine.counters);
}
constexpr ULONG kCounterWords = sizeof(BUS_COUNTERS) / sizeof(ULONG);

// Reads the master's `clock_select` from the device into its register cache (host order).
NTSTATUS master_clock_select_read(SystemObject& sys, ULONG* value) {
  if (sys.master_slot >= kDevices) return STATUS_UNSUCCESSFUL;
  DEVICE_RECORD& master = sys.devices[sys.master_slot];
  ULONG at = 0;
  NTSTATUS status = global_field_offset(master, kKovaGlobalClockSelect, &at);
  if (NT_SUCCESS(status)) status = register_read_quadlets(master, at, sizeof(*value), value);
  if (!NT_SUCCESS(status)) return status;
  std::memcpy(master.global + kKovaGlobalClockSelect, value, sizeof(*value));
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS bus_clients_get(SystemObject& sys, ControlRequest& request) {
  auto& clients = request.as<BUS_CLIENTS>();
  clients.asio_clients = sys.asio_open - sys.asio_open_no_lock;
  clients.wdm_streams = sys.wdm_streams;
  // Registration and the close of a client's file change this count under the list's lock.
  KSpinLockGuard guard(sys.client_lock);
  clients.notification_clients = sys.notification_clients;
  return STATUS_SUCCESS;
}

NTSTATUS version_get(SystemObject&, ControlRequest& request) {
  request.set_u32(kVESK_KOVA_VERSION32);
  return STATUS_SUCCESS;
}

NTSTATUS bus_counters_get(SystemObject& sys, ControlRequest& request) {
  const ULONG* words = counter_words(sys);
  for (ULONG i = 0; i < kCounterWords; ++i) request.set_u32(shared_load(words[i]), i);
  return STATUS_SUCCESS;
}

NTSTATUS bus_counters_clear(SystemObject& sys, ControlRequest&) {
  ULONG* words = counter_words(sys);
  for (ULONG i = 0; i < kCounterWords; ++i)
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&words[i]), 0);
  return STATUS_SUCCESS;
}

NTSTATUS bus_notifications_get(SystemObject& sys, ControlRequest& request) {
  KSpinLockGuard guard(sys.client_lock);
  for (LIST_ENTRY* e = sys.clients.Flink; e != &sys.clients; e = e->Flink) {
    auto* client = CONTAINING_RECORD(e, NOTIFICATION_CLIENT, link);
    if (client->file != request.file) continue;
    // The notification callback ORs into these words with interlocked operations.
    for (ULONG slot = 0; slot < kDevices; ++slot)
      request.set_u32(ULONG(InterlockedExchange(
                          reinterpret_cast<volatile LONG*>(&client->notifications[slot]), 0)),
                      slot);
    break;
  }
  return STATUS_SUCCESS;
}

NTSTATUS bus_state_get(SystemObject& sys, ControlRequest& request) {
  auto& state = request.as<BUS_STATE>();
  std::memset(&state, 0, sizeof(state));
  ULONG buffer_size = kDefaultBufferSize;
  if (!NT_SUCCESS(
          settings_read(sys.service_path, kSettingBufferSize, &buffer_size, kDefaultBufferSize)))
    return STATUS_UNSUCCESSFUL;
  state.buffer_size = buffer_size;
  if (sys.master_slot < kDevices) state.master_guid = sys.devices[sys.master_slot].guid64;

  ULONG clock_select = 0;
  const NTSTATUS status = master_clock_select_read(sys, &clock_select);
  if (!NT_SUCCESS(status)) return status;
  static_assert(sizeof(state.clock_source_names) == sizeof(sys.clock_source_names));
  std::memcpy(state.clock_source_names, sys.clock_source_names, sizeof(state.clock_source_names));
  state.rate_index = kova::clock_select_rate(clock_select);
  state.clock_source = kova::clock_select_source(clock_select);
  device_list_copy(sys, &state.device_count, state.devices);
  state.clock_caps = sys.clock_caps;
  state.rate_caps = sys.rate_caps;
  return STATUS_SUCCESS;
}

}  // namespace orvane
