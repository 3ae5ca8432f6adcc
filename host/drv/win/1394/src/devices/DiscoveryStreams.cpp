// Binding the host streams to the device entries they serve: the channel (and speed) each entry
// is told, the order of the stream tables, and the AC-3 enable masks.
#include <cstddef>

#include "Discovery.h"
#include "IsochStream.h"
#include "IsochStreams.h"
#include "kova/registers.h"
#include "orvane/format/wire_helpers.h"

namespace orvane {

namespace {

// Streams of devices in use first, by GUID, then by entry index: a total order, so the
// result does not depend on where each stream was created.
bool precedes(const SystemObject& sys, const IsochStream& a, const IsochStream& b) {
  const auto in_use = [&](const IsochStream& s) {
    return s.slot < kDevices && sys.devices[s.slot].target != nullptr;
  };
  if (in_use(a) != in_use(b)) return in_use(a);
  if (!in_use(a)) return false;
  const ULONGLONG ga = sys.devices[a.slot].guid64, gb = sys.devices[b.slot].guid64;
  if (ga != gb) return ga < gb;
  return a.entry < b.entry;
}

// Sorts one table in place (stable insertion sort; 20 entries) and moves the empty entries to
// its end, so that walks that stop at the first empty entry see every stream.
void table_order(const SystemObject& sys, IsochStream** table) {
  IsochStream* kept[kStreams] = {};
  ULONG n = 0;
  for (ULONG i = 0; i < kStreams; ++i)
    if (table[i] != nullptr) kept[n++] = table[i];
  for (ULONG i = 1; i < n; ++i) {
    IsochStream* s = kept[i];
    ULONG j = i;
    for (; j > 0 && precedes(sys, *s, *kept[j - 1]); --j) kept[j] = kept[j - 1];
    kept[j] = s;
  }
  for (ULONG i = 0; i < kStreams; ++i) table[i] = i < n ? kept[i] : nullptr;
}

}  // namespace

DEVICE_RECORD* stream_record(SystemObject& sys, const IsochStream& stream) {
  if (stream.slot >= kDevices || sys.devices[stream.slot].target == nullptr) return nullptr;
  return &sys.devices[stream.slot];
}

NTSTATUS stream_channel_write(SystemObject& sys, ULONG k, ULONG kind) {
  IsochStream* stream = isoch_stream_at(sys, k, kind);
  if (stream == nullptr) return STATUS_UNSUCCESSFUL;
  DEVICE_RECORD* record = stream_record(sys, *stream);
  if (record == nullptr) return STATUS_UNSUCCESSFUL;
  const ULONG e = stream->entry;
  ULONG entry_size = 0;
  NTSTATUS status = STATUS_SUCCESS;

  if (kind == kStreamTalk) {
    if (e >= kKovaRxCountMax) return STATUS_UNSUCCESSFUL;
    record->rx_entries[e].iso_channel = stream->channel;
    status = entry_size_read(*record, Section::Rx, &entry_size);
    if (NT_SUCCESS(status))
      status = entry_quadlet_write(*record, Section::Rx, entry_size, e,
                                   offsetof(KOVA_RX_ENTRY, iso_channel), stream->channel);
    if (NT_SUCCESS(status))
      status = entry_quadlet_write(*record, Section::Rx, entry_size, e,
                                   offsetof(KOVA_RX_ENTRY, start_index), 0);
    return status;
  }

  if (e >= kKovaTxCountMax) return STATUS_UNSUCCESSFUL;
  record->tx_entries[e].iso_channel = stream->channel;
  status = entry_size_read(*record, Section::Tx, &entry_size);
  if (NT_SUCCESS(status))
    status = entry_quadlet_write(*record, Section::Tx, entry_size, e,
                                 offsetof(KOVA_TX_ENTRY, iso_channel), stream->channel);
  if (NT_SUCCESS(status))
    status = entry_quadlet_write(*record, Section::Tx, entry_size, e,
                                 offsetof(KOVA_TX_ENTRY, speed), format::speed_code(stream->speed));
  return status;
}

void stream_order(SystemObject& sys) {
  table_order(sys, sys.talk());
  table_order(sys, sys.listen());
}

NTSTATUS ac3_enable_write(SystemObject& sys, bool enable) {
  const IsochStream* done = nullptr;
  for (const ROUTE_ENTRY& route : sys.ac3_routes) {
    IsochStream* stream = isoch_stream_at(sys, route.stream, kStreamTalk);
    // Both routes often use one stream: its mask already covers both channels.
    if (stream == nullptr || stream == done || stream->entry >= kKovaRxCountMax) continue;
    DEVICE_RECORD* record = stream_record(sys, *stream);
    if (record == nullptr) continue;
    RX_ENTRY_CACHE& entry = record->rx_entries[stream->entry];
    if (entry.ac3_caps == 0) continue;
    ULONG entry_size = 0;
    NTSTATUS status = entry_size_read(*record, Section::Rx, &entry_size);
    const ULONG mask = enable ? stream->ac3_mask : 0;
    if (NT_SUCCESS(status))
      status = entry_quadlet_write(*record, Section::Rx, entry_size, stream->entry,
                                   offsetof(KOVA_RX_ENTRY, ac3_enable), mask);
    if (!NT_SUCCESS(status)) return status;
    entry.ac3_enable = mask;
    done = stream;
  }
  return STATUS_SUCCESS;
}

}  // namespace orvane
