// The two AC-3 routes: device channels able to carry AC-3 by default, the registry's choice over
// them, and the talk streams' AC-3 channel masks the transmit engine and ac3_enable_write use.
#include "Discovery.h"
#include "IsochStream.h"
#include "IsochStreams.h"
#include "Routing.h"
#include "kova/registers.h"

namespace orvane {

namespace {

// The cached `ac3_caps` of the RX entry a talk stream serves; 0 when it has none.
ULONG stream_ac3_caps(SystemObject& sys, const IsochStream& stream) {
  const DEVICE_RECORD* record = stream_record(sys, stream);
  if (record == nullptr || stream.entry >= kKovaRxCountMax || stream.entry >= record->rx_count)
    return 0;
  return record->rx_entries[stream.entry].ac3_caps;
}

// Whether channel c of a talk stream can carry AC-3. Masks have 32 bits: a channel beyond them
// never can, rather than aliasing onto channel c & 31.
bool ac3_channel(SystemObject& sys, const IsochStream& stream, ULONG c) {
  return c < stream.audio_channels && c < kMaskBits && (stream_ac3_caps(sys, stream) >> c & 1) != 0;
}

void routes_unset(SystemObject& sys) {
  for (ROUTE_ENTRY& route : sys.ac3_routes) route_set(route, kRouteUnset, 0);
  for (ULONG k = 0; k < kStreams; ++k)
    if (IsochStream* stream = isoch_stream_at(sys, k, kStreamTalk)) stream->ac3_mask = 0;
}

// The first two AC-3-capable channels, streams in table order.
void routes_default(SystemObject& sys) {
  ULONG j = 0;
  for (ULONG k = 0; k < kStreams && j < kAc3Routes; ++k) {
    const IsochStream* stream = isoch_stream_at(sys, k, kStreamTalk);
    if (stream == nullptr) break;
    for (ULONG c = 0; c < stream->audio_channels && j < kAc3Routes; ++c)
      if (ac3_channel(sys, *stream, c)) route_set(sys.ac3_routes[j++], k, c);
  }
}

// "AC3%d ..." overrides a route when it names an AC-3-capable channel that streams now.
void routes_registry_read(SystemObject& sys) {
  char name[kSettingNameBytes];
  for (ULONG d = 0; d < kAc3Routes; ++d) {
    name_ac3_route(name, d, RouteField::Device);
    ULONGLONG guid = 0;
    if (!NT_SUCCESS(settings_read_binary(sys.service_path, name, &guid))) continue;
    ULONG entry = 0, channel = 0;
    name_ac3_route(name, d, RouteField::Transceiver);
    if (!NT_SUCCESS(settings_read(sys.service_path, name, &entry, 0))) continue;
    name_ac3_route(name, d, RouteField::Channel);
    if (!NT_SUCCESS(settings_read(sys.service_path, name, &channel, 0))) continue;
    const ULONG k = stream_lookup(sys, guid, entry, RouteSide::Out);
    const IsochStream* stream = isoch_stream_at(sys, k, kStreamTalk);
    if (stream != nullptr && ac3_channel(sys, *stream, channel))
      route_set(sys.ac3_routes[d], k, channel);
  }
}

void masks_apply(SystemObject& sys) {
  for (const ROUTE_ENTRY& route : sys.ac3_routes) {
    IsochStream* stream = isoch_stream_at(sys, route.stream, kStreamTalk);
    if (stream != nullptr && route.channel < kMaskBits) stream->ac3_mask |= 1u << route.channel;
  }
}

}  // namespace

bool ac3_capable_scan(const SystemObject& sys) {
  for (const DEVICE_RECORD& record : sys.devices) {
    if (!device_active(record)) continue;
    for (ULONG e = 0; e < record.rx_count && e < kKovaRxCountMax; ++e)
      if (record.rx_entries[e].ac3_caps != 0) return true;
  }
  return false;
}

NTSTATUS ac3_routing(SystemObject& sys, ULONG* slot) {
  routes_unset(sys);
  if (ac3_capable_scan(sys)) {
    routes_default(sys);
    routes_registry_read(sys);
    masks_apply(sys);
  }
  *slot = ac3_device_slot(sys);
  return STATUS_SUCCESS;
}

// Only a route this pass applied counts: its bit is in the stream's mask (streams are made anew
// every pass), so neither the zeroed routes of start-up nor an older layout's routes name a slot.
ULONG ac3_device_slot(SystemObject& sys) {
  const ROUTE_ENTRY& route = sys.ac3_routes[0];
  const IsochStream* stream = isoch_stream_at(sys, route.stream, kStreamTalk);
  if (stream == nullptr || route.channel >= kMaskBits ||
      (stream->ac3_mask >> route.channel & 1) == 0 || stream_record(sys, *stream) == nullptr)
    return kSlotNone;
  return stream->slot;
}

}  // namespace orvane
