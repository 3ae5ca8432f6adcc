// The render and capture routing tables: defaults from the host streams, speaker masks and the
// registry's overrides.
#include "Discovery.h"
#include "IsochStream.h"
#include "IsochStreams.h"
#include "Routing.h"

namespace orvane {

namespace {

// KSAUDIO speaker masks with a width of their own.
constexpr ULONG kSpeakerMono = 0x4;
constexpr ULONG kSpeakerQuad = 0x33;
constexpr ULONG kSpeakerSurround = 0x107;
constexpr ULONG kSpeaker5Point1 = 0x3F;
constexpr ULONG kSpeaker7Point1 = 0xFF;
constexpr ULONG kSpeaker5Point1Surround = 0x60F;
constexpr ULONG kSpeaker7Point1Surround = 0x63F;

// Out selects the render table and In the capture table, so the append, registry and clamp steps
// share one path for both sides.
ROUTE_ENTRY* table_of(SystemObject& sys, RouteSide side) {
  return side == RouteSide::Out ? sys.render_routes : sys.capture_routes;
}

ULONG& count_of(SystemObject& sys, RouteSide side) {
  return side == RouteSide::Out ? sys.wdm_render_channels : sys.wdm_capture_channels;
}

// One registry route of endpoint channel n; false when it is missing, unreadable or names
// nothing that streams now.
bool registry_route(SystemObject& sys, RouteSide side, ULONG n, ULONG* stream, ULONG* channel) {
  // The three values are read in order: device GUID, then transceiver, then channel. A missing
  // GUID stops the read before anything is written. A missing transceiver or channel value is
  // created as 0 by settings_read and read back as 0.
  char name[kSettingNameBytes];
  name_route(name, side, n, RouteField::Device);
  ULONGLONG guid = 0;
  if (!NT_SUCCESS(settings_read_binary(sys.service_path, name, &guid))) return false;
  ULONG entry = 0;
  name_route(name, side, n, RouteField::Transceiver);
  if (!NT_SUCCESS(settings_read(sys.service_path, name, &entry, 0))) return false;
  name_route(name, side, n, RouteField::Channel);
  if (!NT_SUCCESS(settings_read(sys.service_path, name, channel, 0))) return false;
  *stream = stream_lookup(sys, guid, entry, side);
  // A lookup miss yields kStreams and is passed on as is. The route counts only when a stream of
  // the side's kind is there and the channel is below its audio_channels.
  const IsochStream* target = isoch_stream_at(sys, *stream, stream_kind(side));
  return target != nullptr && *channel < target->audio_channels;
}

}  // namespace

void routing_default_append(SystemObject& sys, ULONG kind, ULONG index) {
  const IsochStream* stream = isoch_stream_at(sys, index, kind);
  if (stream == nullptr) return;
  const RouteSide side = kind == kStreamTalk ? RouteSide::Out : RouteSide::In;
  ROUTE_ENTRY* table = table_of(sys, side);
  ULONG& count = count_of(sys, side);
  // `count` carries over from call to call, so streams fill the table back to back. Two 8-channel
  // talk streams give entries 0 to 7 for stream 0 and 8 to 15 for stream 1, with a count of 16.
  for (ULONG c = 0; c < stream->audio_channels && count < kChannels; ++c)
    route_set(table[count++], index, c);
}

// Mask 0 returns the side's current routed count, so the clamp in speaker_routing leaves that
// count unchanged. Any mask not listed gives 2.
ULONG speaker_count(const SystemObject& sys, ULONG mask, RouteSide side) {
  switch (mask) {
    case 0:
      return side == RouteSide::Out ? sys.wdm_render_channels : sys.wdm_capture_channels;
    case kSpeakerMono:
      return 1;
    case kSpeakerQuad:
    case kSpeakerSurround:
      return 4;
    case kSpeaker5Point1:
    case kSpeaker5Point1Surround:
      return 6;
    case kSpeaker7Point1:
    case kSpeaker7Point1Surround:  // the map getter offers positions 2-7 for it
      return 8;
    default:
      return 2;
  }
}

// Each missing mask is written back as kDefaultSpeakerConfig. A failed render read returns before
// speakers_in is touched.
NTSTATUS speaker_config_read(SystemObject& sys) {
  ULONG mask = kDefaultSpeakerConfig;
  if (!NT_SUCCESS(
          settings_read(sys.service_path, kSettingOutSpeakerConfig, &mask, kDefaultSpeakerConfig)))
    return STATUS_UNSUCCESSFUL;
  sys.speakers_out = speaker_count(sys, mask, RouteSide::Out);
  mask = kDefaultSpeakerConfig;
  if (!NT_SUCCESS(
          settings_read(sys.service_path, kSettingInSpeakerConfig, &mask, kDefaultSpeakerConfig)))
    return STATUS_UNSUCCESSFUL;
  sys.speakers_in = speaker_count(sys, mask, RouteSide::In);
  return STATUS_SUCCESS;
}

// The count is taken before the clamp, so every default entry can be overridden. Entries with no
// valid registry route keep their defaults.
NTSTATUS routing_registry_read(SystemObject& sys, RouteSide side) {
  ROUTE_ENTRY* table = table_of(sys, side);
  const ULONG count = count_of(sys, side);
  for (ULONG n = 0; n < count; ++n) {
    ULONG stream = 0, channel = 0;
    if (registry_route(sys, side, n, &stream, &channel)) route_set(table[n], stream, channel);
  }
  return STATUS_SUCCESS;
}

NTSTATUS speaker_routing(SystemObject& sys) {
  if (!NT_SUCCESS(speaker_config_read(sys))) return STATUS_UNSUCCESSFUL;
  routing_registry_read(sys, RouteSide::Out);
  routing_registry_read(sys, RouteSide::In);
  // The clamp runs after the registry pass. With 16 routed render channels and mask 0x3F,
  // speakers_out is 6 and the render count becomes 6.
  if (sys.wdm_render_channels > sys.speakers_out) sys.wdm_render_channels = sys.speakers_out;
  if (sys.wdm_capture_channels > sys.speakers_in) sys.wdm_capture_channels = sys.speakers_in;
  return STATUS_SUCCESS;
}

// The scan stops at the first index with no stream. A match needs the stream's device record, its
// GUID and its entry number.
ULONG stream_lookup(SystemObject& sys, ULONGLONG guid, ULONG entry, RouteSide side) {
  for (ULONG k = 0; k < kStreams; ++k) {
    const IsochStream* stream = isoch_stream_at(sys, k, stream_kind(side));
    if (stream == nullptr) break;
    const DEVICE_RECORD* record = stream_record(sys, *stream);
    if (record != nullptr && record->guid64 == guid && stream->entry == entry) return k;
  }
  return kStreams;
}

void routing_position(const SystemObject& sys, ULONG stream, ULONG channel, RouteSide side,
                      ULONG* position) {
  const bool out = side == RouteSide::Out;
  const ROUTE_ENTRY* table = out ? sys.render_routes : sys.capture_routes;
  // The bound is the side's output_channels or input_channels, not the WDM counts, and never more
  // than kChannels.
  const ULONG total = out ? sys.output_channels : sys.input_channels;
  for (ULONG n = 0; n < total && n < kChannels; ++n) {
    if (table[n].stream == stream && table[n].channel == channel) {
      *position = n;
      return;
    }
  }
}

}  // namespace orvane
