/*
 * Chooses the clock master, its clock source and the common sample rate from the registry settings
 * and the master's cached global section, then writes a clock select into every participating
 * device and waits for their acceptance. All results live in the SystemObject: master_choose sets
 * master_slot, which master_clock_read uses to load the rate and source caps; clock_source_choose
 * and rate_choose check the stored settings against those caps. clock_select_all needs
 * master_slot, clock_source and rate_index set first. timing_from_operation_mode then derives the
 * stream engine's list and packet counts.
 */
#include "Clock.h"

#include <cstring>

#include "DeviceTable.h"
#include "Settings.h"
#include "WorkItem.h"
#include "kova/registers.h"

namespace orvane {

namespace {

// The master's cached `clock_caps`, or 0 when its global section was too short to hold them.
ULONG cached_clock_caps(const DEVICE_RECORD& master) {
  ULONG caps;
  // memcpy reads the caps from the byte array without requiring alignment.
  std::memcpy(&caps, master.global + kKovaGlobalClockCaps, sizeof(caps));
  return caps;
}

}  // namespace

bool clock_participant(const DEVICE_RECORD& record) {
  return record.target != nullptr && record.state != kDeviceStateDisabled &&
         record.state != kDeviceStateFailed && record.state != kDeviceStateOwnedElsewhere &&
         !record.left_out;
}

void clock_defaults(SystemObject& sys) {
  for (ULONG k = 0; k < kClockSources; ++k) {
    std::memset(sys.clock_source_names[k], 0, kClockSourceNameBytes);
    // The memset before strncpy keeps each name zero-terminated even when a default name fills all
    // kClockSourceNameBytes - 1 characters.
    std::strncpy(sys.clock_source_names[k], kVESK_KOVA_CLOCK_NAMES[k], kClockSourceNameBytes - 1);
  }
  sys.rate_caps = kVESK_KOVA_RATE_CAPS_MASK;
  sys.clock_caps = kVESK_KOVA_CLOCK_CAPS_MASK;
}

NTSTATUS master_choose(SystemObject& sys, ULONG refused) {
  ULONGLONG guid = 0;
  NTSTATUS status = settings_read_binary(sys.service_path, kSettingMasterGuid, &guid);
  // With no stored master, slot 0's GUID is written as the master, so later passes find it.
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
    guid = sys.devices[0].guid64;
    settings_write_binary(sys.service_path, kSettingMasterGuid, guid);
    status = STATUS_SUCCESS;
  }
  ULONG master = kSlotNone;
  if (NT_SUCCESS(status))
    for (ULONG slot = 0; slot < kDevices && master == kSlotNone; ++slot)
      if (sys.devices[slot].guid64 == guid) master = slot;
  // A failed read or a GUID matching no slot falls back to slot 0 and sets the use-internal-clock
  // setting, which clock_source_choose consumes on the next call.
  if (master == kSlotNone) {
    master = 0;
    settings_write(sys.service_path, kSettingUseInternalClock, 1);
  }
  // A master that cannot serve gives way to the first active device.
  const auto serves = [&](ULONG slot) {
    // Bit n of `refused` rules out slot n, e.g. refused 0b10 skips slot 1. When no slot serves,
    // the master chosen above stays.
    return device_active(sys.devices[slot]) && !(refused & (1u << slot));
  };
  if (!serves(master)) {
    for (ULONG slot = 0; slot < kDevices; ++slot) {
      if (serves(slot)) {
        master = slot;
        break;
      }
    }
  }
  // Always reports success, even when the settings read or write failed.
  sys.master_slot = master;
  return STATUS_SUCCESS;
}

NTSTATUS clock_source_choose(SystemObject& sys) {
  ULONG use_internal = 0;
  NTSTATUS status = settings_read(sys.service_path, kSettingUseInternalClock, &use_internal, 0);
  ULONG source = kClockInternal;
  if (NT_SUCCESS(status)) {
    // The use-internal flag acts only once: it is cleared in the registry and this pass keeps the
    // internal source.
    if (use_internal != 0)
      status = settings_write(sys.service_path, kSettingUseInternalClock, 0);
    else
      status = settings_read(sys.service_path, kSettingClockSource, &source, kDefaultClockSource);
  }
  // On a registry failure the source falls back to the internal clock rather than to whatever
  // the zeroed state held before any pass.
  if (!NT_SUCCESS(status)) source = kClockInternal;
  // A source past kClockInternal, or one whose bit is missing from clock_caps, becomes the
  // internal clock, e.g. source 3 with bit 3 clear gives 12.
  if (source > kClockInternal || !((1u << source) & sys.clock_caps)) source = kClockInternal;
  sys.clock_source = source;
  return status;
}

NTSTATUS master_clock_read(SystemObject& sys) {
  // A master_slot outside the table reads slot 0's cached section.
  const DEVICE_RECORD& master = sys.devices[sys.master_slot < kDevices ? sys.master_slot : 0];
  const ULONG caps = cached_clock_caps(master);
  sys.rate_caps = kova::clock_caps_rates(caps);
  sys.clock_caps = kova::clock_caps_sources(caps) & kVESK_KOVA_CLOCK_CAPS_MASK;
  const NTSTATUS status = clock_source_choose(sys);
  if (!NT_SUCCESS(status)) return status;
  const auto* names = reinterpret_cast<const char*>(master.global + kKovaGlobalClockSourceNames);
  ULONG slot = 0, length = 0;
  constexpr ULONG kNamesBytes = sizeof(KOVA_GLOBAL::clock_source_names);
  // The names are split at kKovaTextSeparator, one per source slot, e.g. "Int<sep>ADAT" fills slot
  // 0 with "Int" and slot 1 with "ADAT". Characters past kClockSourceNameBytes - 1 are dropped,
  // and source slots the text never reaches keep their default names.
  for (ULONG i = 0; i < kNamesBytes && slot < kClockSources; ++i) {
    if (length == 0) std::memset(sys.clock_source_names[slot], 0, kClockSourceNameBytes);
    if (names[i] == kova::kKovaTextSeparator) {
      ++slot;
      length = 0;
      continue;
    }
    if (length < kClockSourceNameBytes - 1) sys.clock_source_names[slot][length] = names[i];
    ++length;
  }
  return status;
}

NTSTATUS rate_choose(SystemObject& sys) {
  ULONG index = kDefaultSampleRateIndex;
  NTSTATUS status =
      settings_read(sys.service_path, kSettingSampleRateIndex, &index, kDefaultSampleRateIndex);
  // A failed read falls back to the default index (and the caps check below), never to 0 Hz.
  if (!NT_SUCCESS(status)) index = kDefaultSampleRateIndex;
  // The index is clamped to 192K. When the rate caps do not hold it, the lowest supported index
  // from 1 up is used; with no bit set the index stays as it was.
  if (index > kVESK_KOVA_RATE_192K) index = kVESK_KOVA_RATE_192K;
  if (!((1u << index) & sys.rate_caps)) {
    for (ULONG i = 1; i <= kVESK_KOVA_RATE_192K; ++i) {
      if ((1u << i) & sys.rate_caps) {
        index = i;
        break;
      }
    }
  }
  // The chosen index is written back only when the read succeeded.
  if (NT_SUCCESS(status)) status = settings_write(sys.service_path, kSettingSampleRateIndex, index);
  sys.rate_index = index;
  // An index past the rate table gives 1 Hz instead of reading outside it.
  sys.sample_rate_hz = index < kVESK_KOVA_RATE_COUNT ? kVESK_KOVA_RATE_HZ[index] : 1;
  return status;
}

NTSTATUS clock_select_write(SystemObject& sys, DEVICE_RECORD& record, ULONG slot) {
  // The master runs on the chosen source and every other device follows kClockArx1.
  const ULONG source = slot == sys.master_slot ? sys.clock_source : kClockArx1;
  ULONG enable_at = 0, select_at = 0;
  NTSTATUS status = global_field_offset(record, kKovaGlobalStreamEnable, &enable_at);
  if (NT_SUCCESS(status)) status = global_field_offset(record, kKovaGlobalClockSelect, &select_at);
  if (!NT_SUCCESS(status)) return status;
  ULONG enable = 0;
  // Streaming is disabled (0 written to the enable field) before the clock select is written.
  status = register_write_quadlets(record, enable_at, sizeof(enable), &enable);
  if (!NT_SUCCESS(status)) return status;
  ULONG select = kova::clock_select(source & 0xFF, sys.rate_index & 0xFF);
  return register_write_quadlets(record, select_at, sizeof(select), &select);
}

NTSTATUS clock_select_all(SystemObject& sys) {
  // The event is cleared and the pending count set before any write, so an acceptance that arrives
  // during the writes is counted against this pass.
  KeClearEvent(&sys.clock_accepted);
  LONG pending = 0;
  for (const DEVICE_RECORD& record : sys.devices) pending += clock_participant(record);
  InterlockedExchange(&sys.clock_accept_pending, pending);
  for (ULONG slot = 0; slot < kDevices; ++slot) {
    DEVICE_RECORD& record = sys.devices[slot];
    if (!clock_participant(record)) continue;
    const NTSTATUS status = clock_select_write(sys, record, slot);
    if (!NT_SUCCESS(status)) {
      sys.children_rebuild = 1;
      return status;
    }
  }
  LARGE_INTEGER timeout;
  // A negative timeout is relative, in 100 ns units: 2,000,000 gives 0.2 s. A timeout still
  // returns success.
  timeout.QuadPart = -kClockAcceptWait;
  KeWaitForSingleObject(&sys.clock_accepted, Executive, KernelMode, FALSE, &timeout);
  return STATUS_SUCCESS;
}

void timing_from_operation_mode(SystemObject& sys, ULONG k) {
  sys.packets_per_talk_descriptor = k;
  sys.listen_lists = 10;
  sys.listen_packets_per_list = 14;
  ULONG mode = 0;
  if (!NT_SUCCESS(
          settings_read(sys.service_path, kSettingOperationMode, &mode, kDefaultOperationMode)))
    mode = 0;
  sys.history_capacity = kHistoryCapacity;
  // Mode 0 gives block factor 2 and any other mode 6. Talk lists per mode 0-3 are 3, 4, 7 and 10;
  // mode 4 or higher keeps the previous talk_lists. E.g. mode 1 with k = 8 gives (6/2)*8 = 24 talk
  // packets per list.
  sys.engine.block_factor = mode == 0 ? 2 : 6;
  static constexpr ULONG kTalkLists[] = {3, 4, 7, 10};
  if (mode < 4) sys.talk_lists = kTalkLists[mode];
  sys.talk_packets_per_list = (sys.engine.block_factor / 2) * k;
}

NTSTATUS rate_band_check(const SystemObject& sys, ULONG new_index) {
  const ULONG current = sys.rate_index;
  // Indexes 0-2, 3-4 and 5-6 form the bands, and anything above 6 belongs to none. E.g. current 3
  // and new 4 succeed, while current 2 and new 3 do not.
  auto band = [](ULONG index) -> int {
    if (index <= 2) return 0;
    if (index <= 4) return 1;
    if (index <= 6) return 2;
    return -1;
  };
  return band(current) >= 0 && band(current) == band(new_index) ? STATUS_SUCCESS
                                                                : STATUS_UNSUCCESSFUL;
}

}  // namespace orvane
