#include "orvane/engine/samples.h"

#include <algorithm>
#include <cstring>

#include "kova/byte_order.h"
#include "orvane/format/am824.h"

namespace orvane::engine {
namespace {

// Frames handled per pass over the clients; a packet holds at most 32.
constexpr uint32_t kChunk = 32;

// Short runs: a loop the compiler keeps in registers. memset of a runtime length this small
// becomes a string instruction whose start-up alone costs more than the work.
inline void fill_zero(int32_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    p[i] = 0;
    asm volatile("" ::: "memory");  // keeps the loop from turning back into memset
  }
}
inline void copy_run(int32_t* to, const int32_t* from, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) to[i] = from[i];
}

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

// Clamps, labels and stores one channel's sums at their wire places: one quadlet per block, or
// above 96 kHz quadlets 2c and 2c + 1 of a block for frames f and f + 1.
inline uint32_t wire_quadlet(int32_t sum) {
  const int32_t s = std::clamp(sum, format::kSample24Min, format::kSample24Max);
  return kova::host_to_be32(format::am824_audio(s));
}
inline void store_channel(const WireLayout& layout, uint32_t first, uint32_t frames, uint32_t c,
                          const int32_t* acc, uint8_t* payload) {
  uint8_t* out = payload + size_t(layout.audio_index(first, c)) * 4;
  const size_t block_bytes = size_t(layout.dbs) * 4;
  if (layout.frame_shift == 0) {
    for (uint32_t f = 0; f < frames; ++f, out += block_bytes) {
      const uint32_t q = wire_quadlet(acc[f]);
      std::memcpy(out, &q, 4);
    }
    return;
  }
  for (uint32_t f = 0; f < frames; ++f) {
    const uint32_t q = wire_quadlet(acc[f]);
    std::memcpy(out, &q, 4);
    // Frame f + 1 sits next to frame f; the frame after it a block further on.
    out += (first + f) & 1 ? block_bytes - 4 : 4;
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
      fill_zero(acc, frames);
    }
    for (uint32_t k = 0; k < clients; ++k) {
      int32_t* p = src.asio[size_t(k) * n + c];
      if (!p) continue;
      p += done;
      // Up to 5 clients and the render sample fit int32 before the clamp. Read and clear in one
      // pass: a separate memset of a few samples costs more than the loop.
      for (uint32_t f = 0; f < frames; ++f) {
        acc[f] += p[f] >> 8;
        p[f] = 0;
      }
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
          copy_run(p + done, left, chunk);
        } else {
          fill_zero(p + done, chunk);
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
