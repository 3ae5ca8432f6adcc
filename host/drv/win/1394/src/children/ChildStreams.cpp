// The class drivers' streams: open, close and the render speaker setting, and what a dropped
// node gives back. Each stream kind (capture, render, AC-3) is open for at most one node at a
// time; the parameters stay locked while any kind is open.
//
// An open checks everything before it changes anything: a refused open leaves the clients, the
// callbacks, the AC-3 enables, the stored rate and the open kinds as they were.
#include <cstring>

#include "ChildRequests.h"
#include "Children.h"
#include "ConfigDispatchLock.h"
#include "Control.h"
#include "DeviceTable.h"
#include "Discovery.h"
#include "IsochStream.h"
#include "IsochStreams.h"
#include "Settings.h"
#include "SharedWord.h"
#include "Staging.h"
#include "WaveEntryPoints.h"
#include "kit/Mutex.h"
#include "orvane/format/rates.h"

namespace orvane {

namespace {

constexpr ULONG kRateIndexMax = 6;
constexpr ULONG kAc3ChannelsMax = 2;

WDM_CLIENT& client_of(SystemObject& sys, ULONG kind) {
  return *(kind == kWdmRender    ? sys.wdm_render
           : kind == kWdmCapture ? sys.wdm_capture
                                 : sys.wdm_ac3);
}

StagingKind staging_of(ULONG kind) {
  return kind == kWdmRender    ? StagingKind::Render
         : kind == kWdmCapture ? StagingKind::Capture
                               : StagingKind::Ac3;
}

ULONG kind_of(const WDM_STREAM& stream) {
  if (stream.ac3 != 0) return kWdmAc3;
  return stream.render != 0 ? kWdmRender : kWdmCapture;
}

int rate_band(ULONG index) {
  if (index <= 2) return 0;
  if (index <= 4) return 1;
  if (index <= kRateIndexMax) return 2;
  return -1;
}

void open_count_update(SystemObject& sys) {
  ULONG open = 0;
  for (const CHILD_EXTENSION* opener : sys.wdm_openers) open += opener != nullptr;
  sys.wdm_streams = open;
  client_event_set(sys, kBusNotificationConfigChanged);
}

// The format comes from a user's wave format: a width the data path can copy, and a channel
// count the staging frames and the channel maps hold.
bool format_valid(const SystemObject& sys, const WDM_STREAM& stream, ULONG kind) {
  const ULONG channels_max = kind == kWdmAc3      ? kAc3ChannelsMax
                             : kind == kWdmRender ? sys.wdm_render_channels
                                                  : sys.wdm_capture_channels;
  const ULONG container = stream.container_bits;
  const bool width = container == 8 || container == 16 || container == 24 || container == 32;
  return stream.channels >= 1 && stream.channels <= channels_max && stream.channels <= kChannels &&
         width && stream.valid_bits >= 1 && stream.valid_bits <= container;
}

// The render map must name a talk stream for every channel of the client.
bool render_map_complete(const SystemObject& sys, ULONG channels) {
  for (ULONG j = 0; j < channels; ++j)
    if (isoch_stream_at(sys, sys.render_routes[j].stream, kStreamTalk) == nullptr) return false;
  return true;
}

// What an open asks of the stored rate: STATUS_SUCCESS with `*change` when the PCM rate is a
// new one of the same band that may be set now.
NTSTATUS rate_check(SystemObject& sys, const WDM_STREAM& stream, ULONG kind, ULONG* index,
                    bool* change) {
  *change = false;
  *index = format::rate_sfc_checked(stream.sample_rate);
  ULONG stored = kDefaultSampleRateIndex;
  if (settings_read(sys.service_path, kSettingSampleRateIndex, &stored, kDefaultSampleRateIndex) !=
      STATUS_SUCCESS)
    return STATUS_UNSUCCESSFUL;
  // The AC-3 stream is sent at the rate the bus runs at; it never changes it.
  if (kind == kWdmAc3)
    return stream.sample_rate == sys.sample_rate_hz ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  if (*index > kRateIndexMax || (sys.rate_caps & (1u << *index)) == 0) return STATUS_UNSUCCESSFUL;
  if (rate_band(*index) != rate_band(stored)) return STATUS_UNSUCCESSFUL;
  if (*index == stored) return STATUS_SUCCESS;
  if (parameters_locked(sys)) return STATUS_UNSUCCESSFUL;
  *change = true;
  return STATUS_SUCCESS;
}

void functions_hand_out(WDM_STREAM& stream, ULONG kind) {
  switch (kind) {
    case kWdmRender:
      stream.submit = render_submit;
      stream.remove = render_remove;
      stream.run = render_run;
      break;
    case kWdmCapture:
      stream.submit = capture_submit;
      stream.remove = capture_remove;
      stream.run = capture_run;
      break;
    default:
      stream.submit = ac3_submit;
      stream.remove = ac3_remove;
      stream.run = ac3_run;
      break;
  }
}

}  // namespace

void render_map_fill(SystemObject& sys) {
  const WDM_CLIENT& client = *sys.wdm_render;
  const ULONG bytes = client.container_bits / 8;
  for (ULONG j = 0; j < client.channels && j < kChannels; ++j) {
    ROUTE_ENTRY& route = sys.render_routes[j];
    const IsochStream* stream = isoch_stream_at(sys, route.stream, kStreamTalk);
    route.offset = stream ? route.channel * bytes : 0;
    route.frame_bytes = stream ? stream->audio_channels * bytes : 0;
  }
}

NTSTATUS child_stream_open(ChildRequest& request) {
  SystemObject& sys = request.sys;
  WDM_STREAM stream;
  std::memcpy(&stream, request.record, sizeof(stream));
  ConfigDispatchLock lock(sys);
  if (shared_load(sys.reconfiguring)) return STATUS_UNSUCCESSFUL;
  const ULONG kind = kind_of(stream);
  if (!format_valid(sys, stream, kind)) return STATUS_INVALID_PARAMETER;
  ULONG index = 0;
  bool rate_change = false;
  NTSTATUS status = rate_check(sys, stream, kind, &index, &rate_change);
  if (!NT_SUCCESS(status)) return status;
  if (kind == kWdmRender && !render_map_complete(sys, stream.channels)) return STATUS_UNSUCCESSFUL;
  // The one step that can still fail goes first.
  if (rate_change && !NT_SUCCESS(settings_write(sys.service_path, kSettingSampleRateIndex, index)))
    return STATUS_UNSUCCESSFUL;

  // The previous client of the kind loses its queued buffers and its callbacks.
  staging_drop_all(sys, staging_of(kind));
  WDM_CLIENT& client = client_of(sys, kind);
  // The engines read the callbacks without a lock: the context goes first, so a callback seen
  // is always called with its own context.
  shared_store(client.context, stream.context);
  shared_store(client.completed, stream.completed);
  shared_store(client.position, stream.position);
  client.channels = stream.channels;
  client.container_bits = stream.container_bits;
  client.valid_bits = stream.valid_bits;
  if (kind == kWdmAc3) {
    sys.wdm_ac3_open = stream.ac3_data != 0;
    ac3_enable_write(sys, sys.wdm_ac3_open != 0);
  }
  if (rate_change) {
    children_rate_changed(sys, format::rate_index_to_hz(index));
    reconfiguration_request(sys);
  }
  if (kind == kWdmRender) render_map_fill(sys);
  sys.wdm_openers[kind] = &request.child;
  open_count_update(sys);

  functions_hand_out(stream, kind);
  stream.context = request.child.bus_context;
  stream.reconfiguring = &sys.reconfiguring;
  stream.rebuilding = &sys.children_rebuild;
  std::memcpy(request.record, &stream, sizeof(stream));
  return STATUS_SUCCESS;
}

// Only the node that opened a kind closes it; any other close changes nothing and succeeds.
NTSTATUS child_stream_close(ChildRequest& request) {
  SystemObject& sys = request.sys;
  ULONG word = 0;
  std::memcpy(&word, request.record, sizeof(word));
  const ULONG kind = word == kVESK_KOVA_WDM_STREAM_CAPTURE  ? kWdmCapture
                     : word == kVESK_KOVA_WDM_STREAM_RENDER ? kWdmRender
                                                            : kWdmAc3;
  kit::MutexGuard config(*sys.config_mutex);
  if (sys.wdm_openers[kind] != &request.child) return STATUS_SUCCESS;
  if (kind != kWdmCapture) staging_drop_all(sys, staging_of(kind));
  if (kind == kWdmAc3) {
    sys.wdm_ac3_open = 0;
    ac3_enable_write(sys, false);
  }
  WDM_CLIENT& client = client_of(sys, kind);
  shared_store(client.completed, nullptr);
  shared_store(client.position, nullptr);
  sys.wdm_openers[kind] = nullptr;
  open_count_update(sys);
  return STATUS_SUCCESS;
}

NTSTATUS child_speaker_config_set(ChildRequest& request) {
  SystemObject& sys = request.sys;
  ULONG mask = 0;
  std::memcpy(&mask, request.record, sizeof(mask));
  ConfigDispatchLock lock(sys);
  if (parameters_locked(sys)) return STATUS_UNSUCCESSFUL;
  return speaker_config_apply(sys, mask, 1);
}

void child_streams_forget(SystemObject& sys, const CHILD_EXTENSION& child) {
  bool forgotten = false;
  for (ULONG kind = 0; kind < kWdmKinds; ++kind) {
    if (sys.wdm_openers[kind] != &child) continue;
    WDM_CLIENT& client = client_of(sys, kind);
    shared_store(client.completed, nullptr);
    shared_store(client.position, nullptr);
    if (kind == kWdmAc3) sys.wdm_ac3_open = 0;
    sys.wdm_openers[kind] = nullptr;
    forgotten = true;
  }
  if (forgotten) open_count_update(sys);
}

}  // namespace orvane
