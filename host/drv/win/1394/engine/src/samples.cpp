#include "orvane/engine/samples.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "kova/byte_order.h"
#include "lanes.h"
#include "orvane/format/am824.h"
#include "records.h"
#include "tiles.h"

namespace orvane::engine {
namespace {

using lanes::V4;
using records::kChunk;
using records::read_pcm_channel;
using records::write_capture_channel;

// Clamps, labels and stores one channel's sums at their wire places: one quadlet per block, or
// above 96 kHz quadlets 2c and 2c + 1 of a block for frames f and f + 1. The AC-3 overwrite.
inline uint32_t wire_quadlet(int32_t sum) {
  const int32_t s = std::clamp(sum, format::kSample24Min, format::kSample24Max);
  return kova::host_to_be32(format::am824_audio(s));
}
inline void store_channel(const WireLayout& layout, uint32_t first, uint32_t frames, uint32_t c,
                          const int32_t* acc, uint8_t* payload) {
  for (uint32_t f = 0; f < frames; ++f) {
    const uint32_t q = wire_quadlet(acc[f]);
    std::memcpy(payload + size_t(layout.audio_index(first + f, c)) * 4, &q, 4);
  }
}

// A run of frames within one span: at most kChunk, `offset` frames after the span's first.
struct Chunk {
  uint32_t frame;   // packet frame of the chunk's first frame
  uint32_t offset;  // index of that frame in the clients' buffers and the PCM records
  uint32_t frames;
  uint32_t clients;  // rows of client pointers, counted once per span
};

// A record's samples for a tile's channels, staged per chunk: frame rows for a group of 4
// channels (converted 4 at a time), the channel's samples for one left over.
template <uint32_t G>
using Staged = std::conditional_t<G == 4, V4, int32_t>;

// Channels c .. c + G - 1 of a chunk. The sums start from the render sample (`render` null for
// none) or zero; each client with a buffer for the channel adds its sample >> 8 and has it
// cleared. One source alone is always in range, so the clamp runs only where two or more can add
// up.
template <class Isa, bool kClamp, uint32_t G, bool kTail>
inline void pack_tile(const WireLayout& layout, const TalkSources& src, const Chunk& ch, uint32_t c,
                      uint32_t f, uint32_t tail, const Staged<G>* render, uint8_t* payload) {
  using V = typename Isa::V;
  const uint32_t n = layout.channels;
  const uint32_t m = kTail ? tail : lanes::kWidth<V>;  // a constant for every tile but the last
  V acc[G];
  if (!render) {
    ORVANE_LANES_UNROLL
    for (uint32_t j = 0; j < G; ++j) acc[j] = V{};
  } else if constexpr (G == 4) {
    tiles::from_rows(render + f, acc);
  } else {
    acc[0] = lanes::load_n<V>(render + f, m);
  }
  for (uint32_t k = 0; k < ch.clients; ++k) {
    int32_t* const* row = src.asio.data() + size_t(k) * n + c;
    ORVANE_LANES_UNROLL
    for (uint32_t j = 0; j < G; ++j) {
      if (!row[j]) continue;
      int32_t* p = row[j] + ch.offset + f;
      // Up to 5 clients and the render sample fit int32 before the clamp.
      acc[j] += lanes::load_n<V>(p, m) >> 8;
      lanes::store_n(p, V{}, m);
    }
  }
  ORVANE_LANES_UNROLL
  for (uint32_t j = 0; j < G; ++j) acc[j] = Isa::to_wire(kClamp ? lanes::clamp24(acc[j]) : acc[j]);
  tiles::store<V, G>(layout, ch.frame + f, c, m, acc, payload);
}

template <class Isa, bool kClamp, uint32_t G>
void pack_tiles(const WireLayout& layout, const TalkSources& src, const Chunk& ch, uint32_t c,
                const Staged<G>* render, uint8_t* payload) {
  constexpr uint32_t W = lanes::kWidth<typename Isa::V>;
  uint32_t f = 0;
  for (; f + W <= ch.frames; f += W)
    pack_tile<Isa, kClamp, G, false>(layout, src, ch, c, f, 0, render, payload);
  if (f < ch.frames)
    pack_tile<Isa, kClamp, G, true>(layout, src, ch, c, f, ch.frames - f, render, payload);
}

template <class Isa, bool kClamp, uint32_t G>
void pack_channels(const WireLayout& layout, const TalkSources& src, const Chunk& ch, uint32_t c,
                   uint8_t* payload) {
  const uint32_t n = layout.channels;
  if (!src.render.data) return pack_tiles<Isa, kClamp, G>(layout, src, ch, c, nullptr, payload);
  Staged<G> render[kChunk];
  if constexpr (G == 4) {
    records::read_pcm_rows(src.render, ch.offset * n + c, n, ch.frames, render);
    // The last tile reads whole rows: those past the chunk are silence.
    constexpr uint32_t W = lanes::kWidth<typename Isa::V>;
    for (uint32_t f = ch.frames; f % W != 0; ++f) render[f] = V4{};
  } else {
    read_pcm_channel(src.render, ch.offset * n + c, n, ch.frames, render);
  }
  pack_tiles<Isa, kClamp, G>(layout, src, ch, c, render, payload);
}

template <class Isa, bool kClamp>
void pack_chunk(const WireLayout& layout, const TalkSources& src, const Chunk& ch,
                uint8_t* payload) {
  const uint32_t n = layout.channels;
  uint32_t c = 0;
  for (; c + 4 <= n; c += 4) pack_channels<Isa, kClamp, 4>(layout, src, ch, c, payload);
  for (; c < n; ++c) pack_channels<Isa, kClamp, 1>(layout, src, ch, c, payload);
  if (!src.ac3.data || src.ac3_channels == 0) return;
  int32_t ac3[kChunk];
  for (const Ac3Route& route : src.ac3_routes) {
    if (route.channel >= n || route.source >= src.ac3_channels) continue;
    read_pcm_channel(src.ac3, ch.offset * src.ac3_channels + route.source, src.ac3_channels,
                     ch.frames, ac3);
    store_channel(layout, ch.frame, ch.frames, route.channel, ac3, payload);
  }
}

template <class Isa>
void pack_span(const WireLayout& layout, const TalkSources& sources, uint32_t first,
               uint32_t frames, uint8_t* payload) {
  if (layout.channels == 0) return;
  const auto clients = uint32_t(sources.asio.size() / layout.channels);
  const bool summed = clients + (sources.render.data ? 1 : 0) > 1;
  for (uint32_t done = 0; done < frames; done += kChunk) {
    const Chunk ch{first + done, done, std::min(kChunk, frames - done), clients};
    if (summed) {
      pack_chunk<Isa, true>(layout, sources, ch, payload);
    } else {
      pack_chunk<Isa, false>(layout, sources, ch, payload);
    }
  }
}

template <class Isa, uint32_t G, bool kTail>
inline void unpack_tile(const WireLayout& layout, const uint8_t* payload, const Chunk& ch,
                        uint32_t c, uint32_t f, uint32_t tail, const ListenSinks& sinks,
                        Staged<G>* capture) {
  using V = typename Isa::V;
  const uint32_t n = layout.channels;
  const uint32_t m = kTail ? tail : lanes::kWidth<V>;  // a constant for every tile but the last
  V r[G];
  tiles::load<Isa, G>(layout, ch.frame + f, c, m, payload, r);
  for (uint32_t k = 0; k < ch.clients; ++k) {
    const V keep = lanes::splat<V>(k < 32 && (sinks.acknowledged >> k & 1) ? -1 : 0);
    int32_t* const* row = sinks.asio.data() + size_t(k) * n + c;
    ORVANE_LANES_UNROLL
    for (uint32_t j = 0; j < G; ++j)
      if (row[j]) lanes::store_n(row[j] + ch.offset + f, r[j] & keep, m);
  }
  if (!capture) return;
  ORVANE_LANES_UNROLL
  for (uint32_t j = 0; j < G; ++j) r[j] >>= 8;
  if constexpr (G == 4) {
    tiles::to_rows(r, capture + f);
  } else {
    lanes::store(capture + f, r[0]);
  }
}

// Channels c .. c + G - 1 of a chunk to every client with a buffer for them (zeros to a client
// that missed its acknowledgement) and to the capture record.
template <class Isa, uint32_t G>
void unpack_channels(const WireLayout& layout, const uint8_t* payload, const Chunk& ch, uint32_t c,
                     const ListenSinks& sinks) {
  constexpr uint32_t W = lanes::kWidth<typename Isa::V>;
  Staged<G> staged[kChunk];
  Staged<G>* capture = sinks.capture ? staged : nullptr;
  uint32_t f = 0;
  for (; f + W <= ch.frames; f += W)
    unpack_tile<Isa, G, false>(layout, payload, ch, c, f, 0, sinks, capture);
  if (f < ch.frames)
    unpack_tile<Isa, G, true>(layout, payload, ch, c, f, ch.frames - f, sinks, capture);
  if (!capture) return;
  const uint32_t n = layout.channels;
  uint8_t* record =
      sinks.capture + (size_t(ch.offset) * n + c) * container_bytes(sinks.capture_container);
  if constexpr (G == 4) {
    records::write_capture_rows(record, sinks.capture_container, n, ch.frames, staged);
  } else {
    write_capture_channel(record, sinks.capture_container, n, ch.frames, staged);
  }
}

template <class Isa>
void unpack_span(const WireLayout& layout, const uint8_t* payload, uint32_t first, uint32_t frames,
                 const ListenSinks& sinks) {
  const uint32_t n = layout.channels;
  if (n == 0) return;
  const auto clients = uint32_t(sinks.asio.size() / n);
  if (clients == 0 && !sinks.capture) return;  // nobody takes the samples
  for (uint32_t done = 0; done < frames; done += kChunk) {
    const Chunk ch{first + done, done, std::min(kChunk, frames - done), clients};
    uint32_t c = 0;
    for (; c + 4 <= n; c += 4) unpack_channels<Isa, 4>(layout, payload, ch, c, sinks);
    for (; c < n; ++c) unpack_channels<Isa, 1>(layout, payload, ch, c, sinks);
  }
}

#if ORVANE_LANES_AVX2
#define ORVANE_ENGINE_AVX2 1
// The same loops compiled for AVX2 (byte shuffle, min/max, three-operand forms), chosen at run
// time; the library itself stays at the baseline instruction set.
__attribute__((target("avx2"), flatten)) void pack_span_avx2(const WireLayout& layout,
                                                             const TalkSources& sources,
                                                             uint32_t first, uint32_t frames,
                                                             uint8_t* payload) {
  pack_span<lanes::Avx2>(layout, sources, first, frames, payload);
}
__attribute__((target("avx2"), flatten)) void unpack_span_avx2(const WireLayout& layout,
                                                               const uint8_t* payload,
                                                               uint32_t first, uint32_t frames,
                                                               const ListenSinks& sinks) {
  unpack_span<lanes::Avx2>(layout, payload, first, frames, sinks);
}
bool has_avx2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}
#else
#define ORVANE_ENGINE_AVX2 0
#endif

}  // namespace

bool kernels_available(Kernels kernels) {
  switch (kernels) {
    case Kernels::Baseline:
      return true;
#if ORVANE_ENGINE_AVX2
    case Kernels::Avx2:
      return has_avx2();
#else
    case Kernels::Avx2:
      return false;
#endif
  }
  return false;
}

void pack_audio(Kernels kernels, const WireLayout& layout, const TalkSources& sources,
                uint32_t first, uint32_t frames, uint8_t* payload) {
#if ORVANE_ENGINE_AVX2
  if (kernels == Kernels::Avx2 && has_avx2())
    return pack_span_avx2(layout, sources, first, frames, payload);
#endif
  (void)kernels;
  pack_span<lanes::Baseline>(layout, sources, first, frames, payload);
}

void unpack_audio(Kernels kernels, const WireLayout& layout, const uint8_t* payload, uint32_t first,
                  uint32_t frames, const ListenSinks& sinks) {
#if ORVANE_ENGINE_AVX2
  if (kernels == Kernels::Avx2 && has_avx2())
    return unpack_span_avx2(layout, payload, first, frames, sinks);
#endif
  (void)kernels;
  unpack_span<lanes::Baseline>(layout, payload, first, frames, sinks);
}

void pack_audio(const WireLayout& layout, const TalkSources& sources, uint32_t first,
                uint32_t frames, uint8_t* payload) {
  pack_audio(Kernels::Avx2, layout, sources, first, frames, payload);  // where there is AVX2
}

void pack_midi(const WireLayout& layout, uint32_t first, std::span<const uint32_t> quadlets,
               uint8_t* payload) {
  if (!layout.midi) return;
  size_t at = size_t(layout.midi_index(first)) * 4;
  const size_t block = size_t(layout.dbs) * 4;
  for (const uint32_t q : quadlets) {
    kova::store_be32(payload + at, q);
    at += block;
  }
}

void unpack_audio(const WireLayout& layout, const uint8_t* payload, uint32_t first, uint32_t frames,
                  const ListenSinks& sinks) {
  unpack_audio(Kernels::Avx2, layout, payload, first, frames, sinks);
}

}  // namespace orvane::engine
