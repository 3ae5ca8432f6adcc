// Audio quadlets side by side (a frame's in a block of one frame, below 176.4 kHz, or whole runs
// of such blocks without MIDI), taken apart or put together four at a time: every sample of every stream passes here, and one at a time cost
// the devices more than the rest of their packets. The same values as wire::sample_of and
// wire::audio_quadlet of each quadlet.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "sim/IsochWire.h"

namespace sim::wire {

namespace runs {

using Lanes = uint32_t __attribute__((vector_size(16)));
using SignedLanes = int32_t __attribute__((vector_size(16)));
inline constexpr bool kLittle = std::endian::native == std::endian::little;

}  // namespace runs

// The sign-extended 24-bit samples of `n` audio quadlets at `from`.
inline void take_samples(const uint8_t* from, int32_t* to, uint32_t n) {
  uint32_t ch = 0;
  if constexpr (runs::kLittle) {
    // Each word as read: label | high << 8 | mid << 16 | low << 24.
    for (; ch + 4 <= n; ch += 4, from += 16) {
      runs::Lanes x;
      std::memcpy(&x, from, sizeof x);
      const runs::Lanes high = runs::Lanes(runs::SignedLanes(x << 16) >> 8) & 0xFFFF'0000u;
      const runs::Lanes s = high | ((x >> 8) & 0xFF00u) | x >> 24;
      std::memcpy(to + ch, &s, sizeof s);
    }
  }
  for (; ch < n; ++ch, from += 4) to[ch] = sample_of(get_quadlet(from));
}

// The audio quadlets of `n` samples.
inline void put_samples(const int32_t* samples, uint8_t* at, uint32_t n) {
  uint32_t ch = 0;
  if constexpr (runs::kLittle) {
    for (; ch + 4 <= n; ch += 4, at += 16) {
      runs::Lanes s;
      std::memcpy(&s, samples + ch, sizeof s);
      const runs::Lanes q = kAudioLabel | ((s >> 8) & 0xFF00u) | ((s << 8) & 0xFF'0000u) | s << 24;
      std::memcpy(at, &q, sizeof q);
    }
  }
  for (; ch < n; ++ch, at += 4) put_quadlet(at, audio_quadlet(uint32_t(samples[ch])));
}

// The audio quadlets of the pattern's frame `frame` on channels 0 to n - 1 (n at most 256).
inline void put_pattern(uint64_t frame, uint8_t* at, uint32_t n) {
  uint32_t ch = 0;
  if constexpr (runs::kLittle) {
    // Each word as written: label | channel << 8 | the frame's two bytes, high first.
    const uint32_t f = __builtin_bswap32(uint32_t(frame & 0xFFFF));
    runs::Lanes q = {kAudioLabel | f, kAudioLabel | 1u << 8 | f, kAudioLabel | 2u << 8 | f,
                     kAudioLabel | 3u << 8 | f};
    for (; ch + 4 <= n; ch += 4, at += 16, q += 4u << 8) std::memcpy(at, &q, sizeof q);
  }
  for (; ch < n; ++ch, at += 4) put_quadlet(at, audio_quadlet(pattern_sample(ch, frame)));
}

}  // namespace sim::wire
