// The PCM records of the kernel clients (render and capture, interleaved over the stream's
// channels, little-endian containers): one conversion per container width, for one channel's
// samples (a strided run) and for four channels of a frame at once (a vector row).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lanes.h"
#include "orvane/engine/samples.h"

namespace orvane::engine::records {

using lanes::V4;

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

inline void read_pcm_channel(const PcmSpan& pcm, uint32_t sample, uint32_t stride, uint32_t frames,
                             int32_t* acc) {
  const uint8_t* data = pcm.data + size_t(sample) * container_bytes(pcm.container);
  switch (pcm.container) {
    case Container::U8:
      return read_channel<Container::U8>(data, stride, frames, acc);
    case Container::S16:
      return read_channel<Container::S16>(data, stride, frames, acc);
    case Container::S24:
      return read_channel<Container::S24>(data, stride, frames, acc);
    case Container::S32:
      return read_channel<Container::S32>(data, stride, frames, acc);
  }
}

template <Container C>
void write_channel(uint8_t* data, uint32_t stride, uint32_t frames, const int32_t* s24) {
  constexpr uint32_t bytes = container_bytes(C);
  for (uint32_t f = 0; f < frames; ++f) write_pcm<C>(data + size_t(f) * stride * bytes, s24[f]);
}

inline void write_capture_channel(uint8_t* data, Container container, uint32_t stride,
                                  uint32_t frames, const int32_t* s24) {
  switch (container) {
    case Container::U8:
      return write_channel<Container::U8>(data, stride, frames, s24);
    case Container::S16:
      return write_channel<Container::S16>(data, stride, frames, s24);
    case Container::S24:
      return write_channel<Container::S24>(data, stride, frames, s24);
    case Container::S32:
      return write_channel<Container::S32>(data, stride, frames, s24);
  }
}

using S16x4 = int16_t __attribute__((vector_size(8)));
using U8x4 = uint8_t __attribute__((vector_size(4)));

// Channels c .. c + 3 of one frame, as 24 bits in an int32 each.
template <Container C>
ORVANE_LANES_INLINE V4 read_row(const uint8_t* p) {
  if constexpr (C == Container::U8) {
    U8x4 v;
    std::memcpy(&v, p, sizeof v);
    return (__builtin_convertvector(v, V4) - 0x80) * 0x10000;
  } else if constexpr (C == Container::S16) {
    S16x4 v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_convertvector(v, V4) * 0x100;
  } else if constexpr (C == Container::S24) {
    // Four 3-byte samples in three little-endian words, each sign-extended from bit 23.
    uint32_t w[3];
    std::memcpy(w, p, sizeof w);
    const lanes::U4 u{w[0], w[0] >> 24 | w[1] << 8, w[1] >> 16 | w[2] << 16, w[2] >> 8};
    return V4(u << 8) >> 8;
  } else {
    return lanes::load<V4>(p) >> 8;
  }
}
template <Container C>
ORVANE_LANES_INLINE void write_row(uint8_t* p, V4 s24) {
  if constexpr (C == Container::U8) {
    const U8x4 v = __builtin_convertvector((s24 >> 16) + 0x80, U8x4);
    std::memcpy(p, &v, sizeof v);
  } else if constexpr (C == Container::S16) {
    const S16x4 v = __builtin_convertvector(s24 >> 8, S16x4);
    std::memcpy(p, &v, sizeof v);
  } else if constexpr (C == Container::S24) {
    // Three words stored one by one: staged in an array, they come back through a wider load
    // that the store buffer cannot forward.
    const lanes::U4 u = lanes::U4(s24);
    const uint32_t w0 = (u[0] & 0xFF'FFFF) | u[1] << 24;
    const uint32_t w1 = (u[1] >> 8 & 0xFFFF) | u[2] << 16;
    const uint32_t w2 = (u[2] >> 16 & 0xFF) | u[3] << 8;
    std::memcpy(p, &w0, 4);
    std::memcpy(p + 4, &w1, 4);
    std::memcpy(p + 8, &w2, 4);
  } else {
    lanes::store(p, V4(lanes::U4(s24) << 8));
  }
}

template <Container C>
void read_rows(const uint8_t* data, uint32_t stride, uint32_t frames, V4* rows) {
  constexpr uint32_t bytes = container_bytes(C);
  for (uint32_t f = 0; f < frames; ++f) rows[f] = read_row<C>(data + size_t(f) * stride * bytes);
}
template <Container C>
void write_rows(uint8_t* data, uint32_t stride, uint32_t frames, const V4* rows) {
  constexpr uint32_t bytes = container_bytes(C);
  for (uint32_t f = 0; f < frames; ++f) write_row<C>(data + size_t(f) * stride * bytes, rows[f]);
}

// Channels sample .. sample + 3 of `frames` frames from `sample` on (interleaved over `stride`).
inline void read_pcm_rows(const PcmSpan& pcm, uint32_t sample, uint32_t stride, uint32_t frames,
                          V4* rows) {
  const uint8_t* data = pcm.data + size_t(sample) * container_bytes(pcm.container);
  switch (pcm.container) {
    case Container::U8:
      return read_rows<Container::U8>(data, stride, frames, rows);
    case Container::S16:
      return read_rows<Container::S16>(data, stride, frames, rows);
    case Container::S24:
      return read_rows<Container::S24>(data, stride, frames, rows);
    case Container::S32:
      return read_rows<Container::S32>(data, stride, frames, rows);
  }
}
inline void write_capture_rows(uint8_t* data, Container container, uint32_t stride, uint32_t frames,
                               const V4* rows) {
  switch (container) {
    case Container::U8:
      return write_rows<Container::U8>(data, stride, frames, rows);
    case Container::S16:
      return write_rows<Container::S16>(data, stride, frames, rows);
    case Container::S24:
      return write_rows<Container::S24>(data, stride, frames, rows);
    case Container::S32:
      return write_rows<Container::S32>(data, stride, frames, rows);
  }
}

}  // namespace orvane::engine::records
