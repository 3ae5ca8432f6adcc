// What each host stream keeps per ASIO client: the channel buffers it reads or fills, the position
// in the double buffer, the running copy, the start marker and the acknowledged flag. The engines
// hold a stream's PCM pending-list lock for a whole list, from taking their view of the clients
// to writing it back, so every change made here under that lock lands between two lists: a
// stopped client's buffers can go as soon as the stop returned.
#include "Control.h"
#include "IsochStream.h"

namespace orvane {

namespace {

// Calls fn(stream) for every host stream, talk and listen, with its pending-list lock held.
template <typename Fn>
void each_stream_locked(SystemObject& sys, Fn&& fn) {
  for (IsochStream* s : sys.streams) {
    if (s == nullptr) continue;
    KSpinLockGuard guard(s->pcm_pending.lock);
    fn(*s);
  }
}

}  // namespace

IsochStream* asio_carrier(SystemObject& sys, bool output, ULONG i, ULONG* channel) {
  if (i >= kChannels) return nullptr;
  // Device data: the table may name a stream or channel this configuration does not have.
  const CHANNEL_NAME_ENTRY& name = output ? sys.output_names[i] : sys.input_names[i];
  if (name.stream >= kStreams) return nullptr;
  IsochStream* s = output ? sys.talk()[name.stream] : sys.listen()[name.stream];
  if (s == nullptr || name.channel >= s->audio_channels || name.channel >= kAsioStreamChannels)
    return nullptr;
  *channel = name.channel;
  return s;
}

void asio_streams_register(SystemObject& sys, ULONG k) {
  const ASIO_CLIENT& c = sys.asio[k];
  for (const bool output : {true, false}) {
    const ASIO_CHANNEL_BUFFER* buffers = output ? c.outputs : c.inputs;
    for (ULONG i = 0; i < kChannels; ++i) {
      if (buffers[i].kernel == nullptr) continue;
      ULONG channel = 0;
      IsochStream* s = asio_carrier(sys, output, i, &channel);
      if (s == nullptr) continue;  // checked before the buffers were made
      KSpinLockGuard guard(s->pcm_pending.lock);
      s->asio_channels[k][channel] = buffers[i].kernel;
    }
  }
}

// Whole rows: the tables may have changed since the buffers were registered.
void asio_streams_forget(SystemObject& sys, ULONG k) {
  each_stream_locked(sys, [k](IsochStream& s) {
    for (PVOID& buffer : s.asio_channels[k]) buffer = nullptr;
  });
}

void asio_streams_arm(SystemObject& sys, ULONG k, ULONG position) {
  each_stream_locked(sys, [k, position](IsochStream& s) {
    shared_store(s.asio_position[k], position, std::memory_order_relaxed);
    shared_store(s.asio_running[k], UCHAR(0), std::memory_order_relaxed);
    shared_store(s.asio_acknowledged[k], UCHAR(1), std::memory_order_relaxed);
    shared_store(s.asio_start_marker[k], LONG(-1), std::memory_order_relaxed);
  });
}

void asio_streams_stop(SystemObject& sys, ULONG k) {
  each_stream_locked(sys, [k](IsochStream& s) {
    shared_store(s.asio_running[k], UCHAR(0), std::memory_order_relaxed);
    shared_store(s.asio_acknowledged[k], UCHAR(1), std::memory_order_relaxed);
    shared_store(s.asio_start_marker[k], LONG(0), std::memory_order_relaxed);
  });
}

}  // namespace orvane
