// A render buffer split into one staging record per talk stream that carries one of its
// channels. The channel map is rebuilt by every reconfiguration pass while the client stays open,
// so each channel's place in its stream's frame comes from the live stream at every submit.
#include "RenderPath.h"

#include <cstring>
#include <utility>

#include "IsochStreams.h"
#include "Staging.h"
#include "kit/Mutex.h"

namespace orvane {

namespace {

// The talk stream a render map entry names, when it exists and is wide enough for the entry's
// channel; null otherwise (the channel is skipped).
IsochStream* render_entry_stream(const SystemObject& sys, const ROUTE_ENTRY& route) {
  if (route.stream >= kStreams) return nullptr;
  IsochStream* stream = isoch_stream_at(sys, route.stream, kStreamTalk);
  if (stream == nullptr || route.channel >= stream->audio_channels) return nullptr;
  return stream;
}

}  // namespace

BOOLEAN render_queue(SystemObject& sys, PVOID tag, const UCHAR* data, ULONG bytes) {
  kit::MutexGuard config(*sys.config_mutex);
  if (shared_load(sys.reconfiguring) != 0 || sys.wdm_openers[kWdmRender] == nullptr) return FALSE;
  if (bytes == 0 || data == nullptr) return FALSE;
  const WDM_CLIENT& client = *sys.wdm_render;
  const ULONG container = client.container_bits / 8;
  const ULONG channels = client.channels;
  if (container == 0 || container > 4 || channels == 0 || channels > kChannels) return FALSE;
  const ULONGLONG client_frame = ULONGLONG(container) * channels;
  const ULONGLONG frames = bytes / client_frame;
  if (frames == 0) return FALSE;

  // Only the reporting stream's record completes the buffer: without it nothing is queued.
  IsochStream* reporting = render_entry_stream(sys, sys.render_routes[0]);
  if (reporting == nullptr) return FALSE;

  STAGING_RECORD* records[kStreams] = {};
  for (ULONG j = 0; j < channels; ++j) {
    const ROUTE_ENTRY& route = sys.render_routes[j];
    IsochStream* stream = render_entry_stream(sys, route);
    if (stream == nullptr || records[route.stream] != nullptr) continue;
    const ULONG frame_bytes = stream->audio_channels * container;
    records[route.stream] = staging_record_allocate(frames * frame_bytes, frame_bytes, container);
    if (records[route.stream] == nullptr) {
      staging_records_free(records);
      return FALSE;
    }
  }

  for (ULONG j = 0; j < channels; ++j) {
    const ROUTE_ENTRY& route = sys.render_routes[j];
    IsochStream* stream = render_entry_stream(sys, route);
    if (stream == nullptr) continue;
    STAGING_RECORD& record = *records[route.stream];
    UCHAR* to = record.data + size_t(route.channel) * container;
    const UCHAR* from = data + size_t(j) * container;
    for (ULONGLONG i = 0; i < frames; ++i) {
      std::memcpy(to, from, container);
      to += record.frame_bytes;
      from += client_frame;
    }
  }

  STAGING_RECORD& mark = *records[sys.render_routes[0].stream];
  mark.reporting = 1;
  mark.client_bytes = ULONG(frames * client_frame);
  mark.client_frame = ULONG(client_frame);
  staging_records_queue(records, tag, sys.talk(), &IsochStream::pcm_pending);
  return TRUE;
}

}  // namespace orvane
