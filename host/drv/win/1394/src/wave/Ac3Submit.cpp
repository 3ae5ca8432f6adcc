// An AC-3 buffer spread over the AC-3 routes: each talk stream with a routed AC-3 channel gets a
// record whose frame holds one sample per AC-3 channel of that stream, in channel order, as the
// transmit engine takes them.
#include <bit>
#include <cstring>
#include <utility>

#include "IsochStreams.h"
#include "RenderPath.h"
#include "Routing.h"
#include "SharedWord.h"
#include "Staging.h"
#include "kit/Mutex.h"

namespace orvane {

namespace {

// The AC-3 channels of a stream the engine sends: mask bits below its width.
ULONG stream_ac3_mask(const IsochStream& stream) {
  const ULONG width = stream.audio_channels < 32 ? stream.audio_channels : 32;
  return width == 32 ? stream.ac3_mask : stream.ac3_mask & ((1u << width) - 1);
}

// The talk stream of an AC-3 route when it sends the route's channel; null otherwise.
IsochStream* route_stream(const SystemObject& sys, const ROUTE_ENTRY& route) {
  if (route.stream >= kStreams || route.channel >= 32) return nullptr;
  IsochStream* stream = isoch_stream_at(sys, route.stream, kStreamTalk);
  if (stream == nullptr || (stream_ac3_mask(*stream) >> route.channel & 1) == 0) return nullptr;
  return stream;
}

}  // namespace

BOOLEAN ac3_queue(SystemObject& sys, PVOID tag, const UCHAR* data, ULONG bytes) {
  kit::MutexGuard config(*sys.config_mutex);
  if (shared_load(sys.reconfiguring) != 0 || sys.wdm_openers[kWdmAc3] == nullptr) return FALSE;
  if (bytes == 0 || data == nullptr) return FALSE;
  const WDM_CLIENT& client = *sys.wdm_ac3;
  const ULONG container = client.container_bits / 8;
  const ULONG channels = client.channels;
  if (container == 0 || container > 4 || channels == 0 || channels > kAc3Routes) return FALSE;
  // No stream carries AC-3: the data has nowhere to go and is dropped.
  IsochStream* reporting = route_stream(sys, sys.ac3_routes[0]);
  if (reporting == nullptr) return TRUE;
  const ULONGLONG client_frame = ULONGLONG(container) * channels;
  const ULONGLONG frames = bytes / client_frame;
  if (frames == 0) return FALSE;

  STAGING_RECORD* records[kStreams] = {};
  for (ULONG r = 0; r < kAc3Routes; ++r) {
    const ROUTE_ENTRY& route = sys.ac3_routes[r];
    IsochStream* stream = route_stream(sys, route);
    if (stream == nullptr || records[route.stream] != nullptr) continue;
    const ULONG frame_bytes = ULONG(std::popcount(stream_ac3_mask(*stream))) * container;
    records[route.stream] = staging_record_allocate(frames * frame_bytes, frame_bytes, container);
    if (records[route.stream] != nullptr) continue;
    staging_records_free(records);
    return FALSE;
  }
  for (ULONG r = 0; r < kAc3Routes; ++r) {
    const ROUTE_ENTRY& route = sys.ac3_routes[r];
    IsochStream* stream = route_stream(sys, route);
    if (stream == nullptr) continue;
    STAGING_RECORD& record = *records[route.stream];
    // The route's place among its stream's AC-3 channels.
    const ULONG below = stream_ac3_mask(*stream) & ((1u << route.channel) - 1);
    UCHAR* to = record.data + size_t(std::popcount(below)) * container;
    const UCHAR* from = data + size_t(r % channels) * container;
    for (ULONGLONG i = 0; i < frames; ++i) {
      std::memcpy(to, from, container);
      to += record.frame_bytes;
      from += client_frame;
    }
  }
  STAGING_RECORD& mark = *records[sys.ac3_routes[0].stream];
  mark.reporting = 1;
  mark.client_bytes = ULONG(frames * client_frame);
  mark.client_frame = ULONG(client_frame);
  staging_records_queue(records, tag, sys.talk(), &IsochStream::ac3_pending);
  return TRUE;
}

void ac3_take_all(SystemObject& sys) {
  staging_drop_all(sys, StagingKind::Ac3);
}

}  // namespace orvane
