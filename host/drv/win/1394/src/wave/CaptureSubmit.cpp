// A capture buffer: one zeroed staging record for every listen stream its channel map names, the
// reporting stream's record keeping the client's buffer for the merge.
#include <utility>

#include "CapturePath.h"
#include "IsochStreams.h"
#include "SharedWord.h"
#include "Staging.h"
#include "kit/Mutex.h"

namespace orvane {

namespace {

// The listen stream a capture map entry names, when that stream exists and is wide enough for the
// entry's channel; null otherwise, so the caller skips the channel.
IsochStream* entry_stream(const SystemObject& sys, const ROUTE_ENTRY& route) {
  if (route.stream >= kStreams) return nullptr;
  IsochStream* stream = isoch_stream_at(sys, route.stream, kStreamListen);
  if (stream == nullptr || route.channel >= stream->audio_channels) return nullptr;
  return stream;
}

}  // namespace

BOOLEAN capture_queue(SystemObject& sys, PVOID tag, PVOID buffer, ULONG capacity) {
  kit::MutexGuard config(*sys.config_mutex);
  if (shared_load(sys.reconfiguring) != 0 || sys.wdm_openers[kWdmCapture] == nullptr) return FALSE;
  if (capacity == 0 || buffer == nullptr) return FALSE;
  const WDM_CLIENT& client = *sys.wdm_capture;
  const ULONG container = client.container_bits / 8;
  const ULONG channels = client.channels;
  // The container is the client's sample width in whole bytes, 1 to 4; for example, 24-bit samples
  // give 24 / 8 = 3.
  if (container == 0 || container > 4 || channels == 0 || channels > kChannels) return FALSE;
  const ULONGLONG client_frame = ULONGLONG(container) * channels;
  // Only whole client frames are queued: a capacity of 1000 with 3-byte samples on 2 channels
  // gives a frame of 6 bytes, 166 frames and a client_bytes of 996.
  const ULONGLONG frames = capacity / client_frame;
  if (frames == 0) return FALSE;
  // Route 0's stream gets the reporting record that carries the client's buffer; without it
  // nothing could be merged or completed.
  if (entry_stream(sys, sys.capture_routes[0]) == nullptr) return FALSE;

  STAGING_RECORD* records[kStreams] = {};
  for (ULONG j = 0; j < channels; ++j) {
    const ROUTE_ENTRY& route = sys.capture_routes[j];
    IsochStream* stream = entry_stream(sys, route);
    // Channels that share a stream share one record, sized for that stream's whole frame: 8
    // channels of 3 bytes give a frame_bytes of 24.
    if (stream == nullptr || records[route.stream] != nullptr) continue;
    const ULONG frame_bytes = stream->audio_channels * container;
    records[route.stream] = staging_record_allocate(frames * frame_bytes, frame_bytes, container);
    if (records[route.stream] != nullptr) continue;
    // One failed allocation frees every record made so far.
    staging_records_free(records);
    return FALSE;
  }
  STAGING_RECORD& mark = *records[sys.capture_routes[0].stream];
  mark.reporting = 1;
  mark.client_buffer = buffer;
  mark.client_bytes = ULONG(frames * client_frame);
  mark.client_frame = ULONG(client_frame);
  // The receive engine fills these pending records before the merge work item collects them.
  staging_records_queue(records, tag, sys.listen(), &IsochStream::pcm_pending);
  return TRUE;
}

}  // namespace orvane
