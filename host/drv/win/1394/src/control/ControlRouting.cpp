// The routing setters: which device channel a speaker position plays, and which two output
// channels carry AC-3. Both store the choice in the registry; the next reconfiguration applies it.
#include "Control.h"
#include "Discovery.h"
#include "IsochStream.h"
#include "IsochStreams.h"
#include "Routing.h"
#include "Settings.h"

namespace orvane {

namespace {

// A device channel as the registry names it: the device's GUID, its stream entry and the channel
// within that entry.
struct ChannelAddress {
  ULONGLONG guid;
  ULONG entry;
  ULONG channel;
};

// False when host stream `stream` of the side is gone (the tables are being rebuilt).
bool channel_address(SystemObject& sys, RouteSide side, ULONG stream, ULONG channel,
                     ChannelAddress* address) {
  const IsochStream* object = isoch_stream_at(sys, stream, stream_kind(side));
  if (object == nullptr) return false;
  const DEVICE_RECORD* record = stream_record(sys, *object);
  if (record == nullptr) return false;
  *address = {record->guid64, object->entry, channel};
  return true;
}

// Writes the three values of one address; the first failure ends it.
template <typename NameOf>
NTSTATUS address_write(SystemObject& sys, NameOf name_of, const ChannelAddress& address) {
  char name[kSettingNameBytes];
  name_of(name, RouteField::Device);
  NTSTATUS status = settings_write_binary(sys.service_path, name, address.guid);
  if (!NT_SUCCESS(status)) return status;
  name_of(name, RouteField::Transceiver);
  status = settings_write(sys.service_path, name, address.entry);
  if (!NT_SUCCESS(status)) return status;
  name_of(name, RouteField::Channel);
  return settings_write(sys.service_path, name, address.channel);
}

NTSTATUS route_write(SystemObject& sys, RouteSide side, ULONG position,
                     const ChannelAddress& address) {
  return address_write(
      sys,
      [&](char(&name)[kSettingNameBytes], RouteField field) {
        name_route(name, side, position, field);
      },
      address);
}

}  // namespace

NTSTATUS speaker_map_set(SystemObject& sys, ControlRequest& request) {
  const SPEAKER_MAP map = request.as<SPEAKER_MAP>();
  if (parameters_locked(sys)) return STATUS_UNSUCCESSFUL;
  if (shared_load(sys.reconfiguring) != 0) return STATUS_DEVICE_BUSY;

  const bool out = map.output != 0;
  const RouteSide side = out ? RouteSide::Out : RouteSide::In;
  ULONG mask = kDefaultSpeakerConfig;
  if (!NT_SUCCESS(speaker_mask_read(sys, map.output, &mask))) return STATUS_UNSUCCESSFUL;
  // The channel list the client chose from: every channel of the side, not only the routed ones.
  const ULONG channels = out ? sys.output_channels : sys.input_channels;
  if (map.position >= speaker_count(sys, mask, side) || map.channel >= channels)
    return STATUS_INVALID_PARAMETER;

  const CHANNEL_NAME_ENTRY& chosen = (out ? sys.output_names : sys.input_names)[map.channel];
  ChannelAddress address;
  if (!channel_address(sys, side, chosen.stream, chosen.channel, &address))
    return STATUS_DEVICE_BUSY;
  NTSTATUS status = route_write(sys, side, map.position, address);
  if (!NT_SUCCESS(status)) return STATUS_UNSUCCESSFUL;

  // The position that plays the chosen channel now takes over what `position` played, so no
  // channel is lost and none is heard twice. Only entries this configuration filled count.
  ULONG holder = kChannels;
  routing_position(sys, chosen.stream, chosen.channel, side, &holder);
  const ROUTE_ENTRY* table = out ? sys.render_routes : sys.capture_routes;
  ChannelAddress previous;
  if (holder < kChannels && map.position < channels &&
      channel_address(sys, side, table[map.position].stream, table[map.position].channel,
                      &previous)) {
    status = route_write(sys, side, holder, previous);
    if (!NT_SUCCESS(status)) return STATUS_UNSUCCESSFUL;
  }

  sys.children_rebuild = 1;
  reconfiguration_request(sys);
  return status;
}

NTSTATUS ac3_route_set(SystemObject& sys, ControlRequest& request) {
  const AC3_ROUTE route = request.as<AC3_ROUTE>();
  if (shared_load(sys.reconfiguring) != 0) return STATUS_DEVICE_BUSY;
  if (route.ac3 > 1 || route.channel >= sys.output_channels) return STATUS_INVALID_PARAMETER;

  const CHANNEL_NAME_ENTRY& chosen = sys.output_names[route.channel];
  ChannelAddress address;
  if (!channel_address(sys, RouteSide::Out, chosen.stream, chosen.channel, &address))
    return STATUS_DEVICE_BUSY;
  const NTSTATUS status = address_write(
      sys,
      [&](char(&name)[kSettingNameBytes], RouteField field) {
        name_ac3_route(name, route.ac3, field);
      },
      address);
  if (!NT_SUCCESS(status)) return STATUS_UNSUCCESSFUL;
  reconfiguration_request(sys);
  return status;
}

}  // namespace orvane
