// The channel lists clients see and the speaker map's look-up into them.
#include <bit>
#include <cstring>

#include "ConfigDispatchLock.h"
#include "Control.h"
#include "Discovery.h"
#include "IsochStream.h"
#include "IsochStreams.h"
#include "Routing.h"

namespace orvane {

namespace {

// Characters of a composed name a CHANNEL_NAME carries; the terminator follows them.
constexpr size_t kChannelNameChars = 96;
// Speaker positions a client may ask about on one side.
constexpr ULONG kSpeakerPositions = 8;

void name_copy(CHANNEL_NAME& out, const CHANNEL_NAME_ENTRY& entry) {
  std::memset(&out, 0, sizeof(out));
  std::memcpy(out.name, entry.name, strnlen(entry.name, kChannelNameChars));
}

// Whether channel `channel` of a talk stream can carry AC-3: the bit of its number in the
// `ac3_caps` of the RX entry the stream serves.
bool ac3_capable(SystemObject& sys, const IsochStream& stream, ULONG channel) {
  const DEVICE_RECORD* record = stream_record(sys, stream);
  if (record == nullptr || stream.entry >= kKovaRxCountMax || stream.entry >= record->rx_count)
    return false;
  return channel < kMaskBits && (record->rx_entries[stream.entry].ac3_caps >> channel & 1) != 0;
}

// The render channel of each AC-3 route; left as sent when no render entry holds it.
void ac3_channels_fill(const SystemObject& sys, BUS_CHANNELS& channels) {
  const ULONG total = sys.output_channels < kChannels ? sys.output_channels : kChannels;
  for (ULONG r = 0; r < kAc3Routes; ++r) {
    const ROUTE_ENTRY& route = sys.ac3_routes[r];
    for (ULONG n = 0; n < total; ++n) {
      if (sys.render_routes[n].stream == route.stream &&
          sys.render_routes[n].channel == route.channel) {
        channels.ac3_channel[r] = n;
        break;
      }
    }
  }
}

// Under the configuration and dispatch mutexes: the streams stay while the list is read.
NTSTATUS channels_fill(SystemObject& sys, BUS_CHANNELS& channels) {
  if (shared_load(sys.reconfiguring) != 0) return STATUS_DEVICE_BUSY;
  if (channels.output != 0) {
    const ULONG count = sys.output_channels < kChannels ? sys.output_channels : kChannels;
    channels.count = count;
    for (ULONG i = 0; i < count; ++i) {
      const CHANNEL_NAME_ENTRY& entry = sys.output_names[i];
      const IsochStream* stream = isoch_stream_at(sys, entry.stream, kStreamTalk);
      if (stream == nullptr) return STATUS_DEVICE_BUSY;
      name_copy(channels.channels[i], entry);
      channels.channels[i].ac3_capable = ac3_capable(sys, *stream, entry.channel) ? 1 : 0;
    }
  } else {
    const ULONG count = sys.input_channels < kChannels ? sys.input_channels : kChannels;
    channels.count = count;
    for (ULONG i = 0; i < count; ++i) name_copy(channels.channels[i], sys.input_names[i]);
  }
  ac3_channels_fill(sys, channels);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS bus_channels_get(SystemObject& sys, ControlRequest& request) {
  // The configuration mutex ranks above the dispatch mutex the dispatcher holds: let go of it,
  // take both in order, and hand the dispatcher its mutex back at the end.
  sys.dispatch_mutex->unlock();
  NTSTATUS status;
  {
    ConfigDispatchLock lock(sys);
    status = channels_fill(sys, request.as<BUS_CHANNELS>());
  }
  sys.dispatch_mutex->lock();
  return status;
}

NTSTATUS bus_speaker_map_get(SystemObject& sys, ControlRequest& request) {
  auto& map = request.as<SPEAKER_MAP>();
  const bool out = map.output != 0;
  const RouteSide side = out ? RouteSide::Out : RouteSide::In;
  ULONG mask = kDefaultSpeakerConfig;
  if (!NT_SUCCESS(speaker_mask_read(sys, map.output, &mask))) return STATUS_UNSUCCESSFUL;
  // The library asks one position per speaker of the mask.
  const ULONG bits = ULONG(std::popcount(mask));
  if (map.position >= (bits < kSpeakerPositions ? bits : kSpeakerPositions))
    return STATUS_INVALID_PARAMETER;
  // A speaker the side's layout does not route keeps the channel as sent.
  if (map.position >= speaker_count(sys, mask, side)) return STATUS_SUCCESS;

  const ROUTE_ENTRY& route = (out ? sys.render_routes : sys.capture_routes)[map.position];
  const CHANNEL_NAME_ENTRY* names = out ? sys.output_names : sys.input_names;
  const ULONG total = out ? sys.output_channels : sys.input_channels;
  for (ULONG i = 0; i < total && i < kChannels; ++i) {
    if (names[i].stream == route.stream && names[i].channel == route.channel) {
      map.channel = i;
      break;
    }
  }
  return STATUS_SUCCESS;
}

}  // namespace orvane
