#include "orvane/engine/samples.h"

#include <cstring>

#include "kova/byte_order.h"
#include "orvane/format/am824.h"

namespace orvane::engine {
namespace {

// Frames handled per pass over the clients; a packet holds at most 32.
constexpr uint32_t kChunk = 32;

// One container's sample as 24 bits in an int32.
template <Container C>
inline int32_t read_pcm(const uint8_t* p) {
  if constexpr (C == Container::U8) {
    return (int32_t(p[0]) - 0x80) * 0x10000;
  } else if constexpr (C == Container::S16) {
    int16_t v;
    std::memcpy(&v, p, sizeof v);
    return int32_t(v) * 0x100;
  } else if constexpr (C == Container::S24) {
    const uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    return int32_t(v << 8) >> 8;
  } else {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v >> 8;
  }
}

// A 24-bit sample into one container.
template <Container C>
inline void write_pcm(uint8_t* p, int32_t s24) {
  if constexpr (C == Container::U8) {
    p[0] = uint8_t((s24 >> 16) + 0x80);
  } else if constexpr (C == Container::S16) {
    const int16_t v = int16_t(s24 >> 8);
    std::memcpy(p, &v, sizeof v);
  } else if constexpr (C == Container::S24) {
    p[0] = uint8_t(s24);
    p[1] = uint8_t(s24 >> 8);
    p[2] = uint8_t(s24 >> 16);
  } else {
    const int32_t v = int32_t(uint32_t(s24) << 8);
    std::memcpy(p, &v, sizeof v);
  }
}

template <Container C>
void read_channel(const uint8_t* data, uint32_t stride, uint32_t frames, int32_t* acc) {
  constexpr uint32_t bytes = container_bytes(C);
  for (uint32_t f = 0; f < frames; ++f) acc[f] = read_pcm<C>(data + size_t(f) * stride * bytes);
}

void read_pcm_channel(const PcmSpan& pcm, uint32_t sample, uint32_t stride, uint32_t frames,
                      int32_t* acc) {
  const uint8_t* data = pcm.data + size_t(sample) * container_bytes(pcm.container);
  switch (pcm.container) {
    case Container::U8: return read_channel<Container::U8>(data, stride, frames, acc);
    case Container::S16: return read_channel<Container::S16>(data, stride, frames, acc);
    case Container::S24: return read_channel<Container::S24>(data, stride, frames, acc);
    case Container::S32: return read_channel<Container::S32>(data, stride, frames, acc);
  }
}

template <Container C>
void write_channel(uint8_t* data, uint32_t stride, uint32_t frames, const int32_t* s24) {
  constexpr uint32_t bytes = container_bytes(C);
  for (uint32_t f = 0; f < frames; ++f) write_pcm<C>(data + size_t(f) * stride * bytes, s24[f]);
}

void write_capture_channel(uint8_t* data, Container container, uint32_t stride, uint32_t frames,
                           const int32_t* s24) {
  switch (container) {
    case Container::U8: return write_channel<Container::U8>(data, stride, frames, s24);
    case Container::S16: return write_channel<Container::S16>(data, stride, frames, s24);
    case Container::S24: return write_channel<Container::S24>(data, stride, frames, s24);
    case Container::S32: return write_channel<Container::S32>(data, stride, frames, s24);
  }
}

// Clamps, labels and stores one channel's sums at their wire places.
inline void store_channel(const WireLayout& layout, uint32_t first, uint32_t frames, uint32_t c,
                          const int32_t* acc, uint8_t* payload) {
  for (uint32_t f = 0; f < frames; ++f) {
    const int32_t s = acc[f] > format::kSample24Max   ? format::kSample24Max
                      : acc[f] < format::kSample24Min ? format::kSample24Min
                                                      : acc[f];
    kova::store_be32(payload + size_t(layout.audio_index(first + f, c)) * 4,
                     format::am824_audio(s));
  }
}

void pack_chunk(const WireLayout& layout, const TalkSources& src, uint32_t first, uint32_t done,
                uint32_t frames, uint8_t* payload) {
  const uint32_t n = layout.channels;
  const uint32_t clients = n == 0 ? 0 : uint32_t(src.asio.size() / n);
  int32_t acc[kChunk];
  for (uint32_t c = 0; c < n; ++c) {
    if (src.render.data) {
      read_pcm_channel(src.render, done * n + c, n, frames, acc);
    } else {
      std::memset(acc, 0, sizeof acc);
    }
    for (uint32_t k = 0; k < clients; ++k) {
      int32_t* p = src.asio[size_t(k) * n + c];
      if (!p) continue;
      p += done;
      // Up to 5 clients and the render sample fit int32 before the clamp.
      for (uint32_t f = 0; f < frames; ++f) acc[f] += p[f] >> 8;
      std::memset(p, 0, frames * sizeof(int32_t));
    }
    store_channel(layout, first + done, frames, c, acc, payload);
  }
  if (!src.ac3.data || src.ac3_channels == 0) return;
  for (const Ac3Route& route : src.ac3_routes) {
    if (route.channel >= n || route.source >= src.ac3_channels) continue;
    read_pcm_channel(src.ac3, done * src.ac3_channels + route.source, src.ac3_channels, frames,
                     acc);
    store_channel(layout, first + done, frames, route.channel, acc, payload);
  }
}

}  // namespace

void pack_audio(const WireLayout& layout, const TalkSources& sources, uint32_t first,
                uint32_t frames, uint8_t* payload) {
  for (uint32_t done = 0; done < frames; done += kChunk) {
    const uint32_t chunk = frames - done < kChunk ? frames - done : kChunk;
    pack_chunk(layout, sources, first, done, chunk, payload);
  }
}

void pack_midi(const WireLayout& layout, uint32_t first, std::span<const uint32_t> quadlets,
               uint8_t* payload) {
  if (!layout.midi) return;
  for (size_t i = 0; i < quadlets.size(); ++i)
    kova::store_be32(payload + size_t(layout.midi_index(first + uint32_t(i))) * 4, quadlets[i]);
}

void unpack_audio(const WireLayout& layout, const uint8_t* payload, uint32_t first,
                  uint32_t frames, const ListenSinks& sinks) {
  const uint32_t n = layout.channels;
  const uint32_t clients = n == 0 ? 0 : uint32_t(sinks.asio.size() / n);
  int32_t left[kChunk];
  for (uint32_t done = 0; done < frames; done += kChunk) {
    const uint32_t chunk = frames - done < kChunk ? frames - done : kChunk;
    for (uint32_t c = 0; c < n; ++c) {
      // The label is not looked at: the 24 data bits, left-justified.
      for (uint32_t f = 0; f < chunk; ++f)
        left[f] = format::am824_sample_left(
            kova::load_be32(payload + size_t(layout.audio_index(first + done + f, c)) * 4));
      for (uint32_t k = 0; k < clients; ++k) {
        int32_t* p = sinks.asio[size_t(k) * n + c];
        if (!p) continue;
        if (sinks.acknowledged >> k & 1) {
          std::memcpy(p + done, left, chunk * sizeof(int32_t));
        } else {
          std::memset(p + done, 0, chunk * sizeof(int32_t));
        }
      }
      if (sinks.capture) {
        for (uint32_t f = 0; f < chunk; ++f) left[f] >>= 8;
        write_capture_channel(
            sinks.capture + (size_t(done) * n + c) * container_bytes(sinks.capture_container),
            sinks.capture_container, n, chunk, left);
      }
    }
  }
}

}  // namespace orvane::engine
