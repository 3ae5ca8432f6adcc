// Four 32-bit lanes: a tile of 4 channels x 4 frames held in registers, and the conversions
// between summed samples and wire quadlets. Written with the GCC/Clang vector extensions, which
// become SSE2 on x86-64, NEON on ARM and plain code where there is no vector unit. Only the byte
// moves differ by instruction set: `Baseline` uses shifts and masks, `Shuffle` one byte shuffle
// (a single instruction once compiled for SSSE3 or later; the clamp then becomes min/max too).
#pragma once

#include <cstdint>
#include <cstring>

#define ORVANE_LANES_INLINE inline __attribute__((always_inline))
// Loops over the rows of a tile are unrolled, so the rows stay in registers.
#define ORVANE_LANES_UNROLL _Pragma("GCC unroll 4")

namespace orvane::engine::lanes {

using V4 = int32_t __attribute__((vector_size(16)));
using U4 = uint32_t __attribute__((vector_size(16)));
using B16 = uint8_t __attribute__((vector_size(16)));

constexpr uint32_t kLanes = 4;

ORVANE_LANES_INLINE V4 splat(int32_t v) {
  return V4{} + v;
}
ORVANE_LANES_INLINE V4 load(const void* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
ORVANE_LANES_INLINE void store(void* p, V4 v) {
  std::memcpy(p, &v, sizeof v);
}

// The first m (1..4) of four consecutive samples: a partial tile at the end of a span never reads
// or writes past it. Lanes past m read as zero.
ORVANE_LANES_INLINE V4 load_n(const int32_t* p, uint32_t m) {
  if (m == kLanes) return load(p);
  V4 v{};
  for (uint32_t i = 0; i < m; ++i) v[i] = p[i];
  return v;
}
ORVANE_LANES_INLINE void store_n(int32_t* p, V4 v, uint32_t m) {
  if (m == kLanes) return store(p, v);
  for (uint32_t i = 0; i < m; ++i) p[i] = v[i];
}

// Rows become columns: four channel rows over frames f..f+3 become four frame rows over
// channels c..c+3, and back.
ORVANE_LANES_INLINE void transpose(V4 (&r)[4]) {
  const V4 t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
  const V4 t1 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
  const V4 t2 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
  const V4 t3 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
  r[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  r[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  r[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  r[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}
// The same on pairs of lanes: (a0 a1 a2 a3), (b0 b1 b2 b3) -> (a0 a1 b0 b1), (a2 a3 b2 b3). Above
// 96 kHz a wire block holds channel c of frames f and f + 1 side by side.
ORVANE_LANES_INLINE void transpose_pairs(V4& a, V4& b) {
  const V4 lo = __builtin_shufflevector(a, b, 0, 1, 4, 5);
  b = __builtin_shufflevector(a, b, 2, 3, 6, 7);
  a = lo;
}

constexpr int32_t kLabelAudio = 0x40;  // the label byte, first on the wire

// Summed samples -> wire quadlets as stored (big-endian, label 0x40 over the 24 bits), and received
// quadlets -> samples left-justified in 32 bits. The label of a received quadlet is not looked at.
ORVANE_LANES_INLINE V4 clamp24(V4 s) {
  const V4 hi = splat(0x7F'FFFF), lo = splat(-0x80'0000);
  s = s > hi ? hi : s;
  return s < lo ? lo : s;
}

struct Baseline {
  ORVANE_LANES_INLINE static V4 to_wire(V4 s) {
    const U4 x = U4(s);
    return V4(((x >> 8) & 0xFF00) | ((x << 8) & 0xFF'0000) | (x << 24)) | kLabelAudio;
  }
  ORVANE_LANES_INLINE static V4 from_wire(V4 q) {
    const U4 w = U4(q);
    return V4(((w << 16) & 0xFF00'0000) | (w & 0xFF'0000) | ((w >> 16) & 0xFF00));
  }
};

struct Shuffle {
  ORVANE_LANES_INLINE static V4 to_wire(V4 s) {
    const B16 b = B16(s), zero{};
    return V4(__builtin_shufflevector(b, zero, 16, 2, 1, 0, 16, 6, 5, 4, 16, 10, 9, 8, 16, 14, 13,
                                      12)) |
           kLabelAudio;
  }
  ORVANE_LANES_INLINE static V4 from_wire(V4 q) {
    const B16 b = B16(q), zero{};
    return V4(
        __builtin_shufflevector(b, zero, 16, 3, 2, 1, 16, 7, 6, 5, 16, 11, 10, 9, 16, 15, 14, 13));
  }
};

}  // namespace orvane::engine::lanes
