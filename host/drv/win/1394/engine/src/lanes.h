// Vectors of 32-bit lanes, and the conversions between summed samples and wire quadlets. Written
// with the GCC/Clang vector extensions, which become SSE2 on x86-64, NEON on ARM and plain code
// where there is no vector unit. Two instruction sets: `Baseline` (4 lanes, what the library is
// compiled for: shifts and masks for the byte moves) and, on x86-64, `Avx2` (8 lanes, one byte
// shuffle per conversion). Everything here is inlined into the function that uses it, so the
// `Avx2` forms become AVX2 code inside the functions compiled for AVX2, and nothing passes an
// 8-lane vector across a call (GCC's note on that ABI is therefore silenced here).
#pragma once
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wpsabi"
#elif defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define ORVANE_LANES_AVX2 1
#else
#define ORVANE_LANES_AVX2 0
#endif

#define ORVANE_LANES_INLINE inline __attribute__((always_inline))
// Loops over the rows of a tile are unrolled, so the rows stay in registers.
#define ORVANE_LANES_UNROLL _Pragma("GCC unroll 8")

namespace orvane::engine::lanes {

using V4 = int32_t __attribute__((vector_size(16)));
using U4 = uint32_t __attribute__((vector_size(16)));
using V8 = int32_t __attribute__((vector_size(32)));

template <class V>
constexpr uint32_t kWidth = uint32_t(sizeof(V) / sizeof(int32_t));

template <class V>
ORVANE_LANES_INLINE V splat(int32_t v) {
  return V{} + v;
}
template <class V>
ORVANE_LANES_INLINE V load(const void* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
ORVANE_LANES_INLINE void store(void* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

// The first m (1..width) of consecutive samples: a partial tile at the end of a span never reads
// or writes past it. Lanes past m read as zero.
template <class V>
ORVANE_LANES_INLINE V load_n(const int32_t* p, uint32_t m) {
  if (m == kWidth<V>) return load<V>(p);
  V v{};
  for (uint32_t i = 0; i < m; ++i) v[i] = p[i];
  return v;
}
template <class V>
ORVANE_LANES_INLINE void store_n(int32_t* p, V v, uint32_t m) {
  if (m == kWidth<V>) return store(p, v);
  for (uint32_t i = 0; i < m; ++i) p[i] = v[i];
}

template <class V>
ORVANE_LANES_INLINE V clamp24(V s) {
  const V hi = splat<V>(0x7F'FFFF), lo = splat<V>(-0x80'0000);
  s = s > hi ? hi : s;
  return s < lo ? lo : s;
}

// Within each group of 4 lanes: rows become columns. Four channel rows over frames f.. become
// frame rows over channels c..c + 3 (with 8 lanes: frame f + i in the low half, f + 4 + i in
// the high half of row i), and back.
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
ORVANE_LANES_INLINE void transpose(V8 (&r)[4]) {
  const V8 t0 = __builtin_shufflevector(r[0], r[1], 0, 8, 1, 9, 4, 12, 5, 13);
  const V8 t1 = __builtin_shufflevector(r[0], r[1], 2, 10, 3, 11, 6, 14, 7, 15);
  const V8 t2 = __builtin_shufflevector(r[2], r[3], 0, 8, 1, 9, 4, 12, 5, 13);
  const V8 t3 = __builtin_shufflevector(r[2], r[3], 2, 10, 3, 11, 6, 14, 7, 15);
  r[0] = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
  r[1] = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
  r[2] = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
  r[3] = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
}
// The same on pairs of lanes, within each group of 4: (a0 a1 a2 a3), (b0 b1 b2 b3) ->
// (a0 a1 b0 b1), (a2 a3 b2 b3). Above 96 kHz a wire block holds channel c of frames f and f + 1
// side by side.
ORVANE_LANES_INLINE void transpose_pairs(V4& a, V4& b) {
  const V4 lo = __builtin_shufflevector(a, b, 0, 1, 4, 5);
  b = __builtin_shufflevector(a, b, 2, 3, 6, 7);
  a = lo;
}
ORVANE_LANES_INLINE void transpose_pairs(V8& a, V8& b) {
  const V8 lo = __builtin_shufflevector(a, b, 0, 1, 8, 9, 4, 5, 12, 13);
  b = __builtin_shufflevector(a, b, 2, 3, 10, 11, 6, 7, 14, 15);
  a = lo;
}
// And on halves: (a_lo a_hi), (b_lo b_hi) -> (a_lo b_lo), (a_hi b_hi).
ORVANE_LANES_INLINE void transpose_halves(V8& a, V8& b) {
  const V8 lo = __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11);
  b = __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15);
  a = lo;
}
ORVANE_LANES_INLINE V4 low_half(V8 v) {
  return __builtin_shufflevector(v, v, 0, 1, 2, 3);
}
ORVANE_LANES_INLINE V4 high_half(V8 v) {
  return __builtin_shufflevector(v, v, 4, 5, 6, 7);
}
ORVANE_LANES_INLINE V8 halves(V4 lo, V4 hi) {
  return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
}

constexpr int32_t kLabelAudio = 0x40;  // the label byte, first on the wire

// Summed samples -> wire quadlets as stored (big-endian, label 0x40 over the 24 bits), and received
// quadlets -> samples left-justified in 32 bits. The label of a received quadlet is not looked at.
struct Baseline {
  using V = V4;
  ORVANE_LANES_INLINE static V4 to_wire(V4 s) {
    const U4 x = U4(s);
    return V4(((x >> 8) & 0xFF00) | ((x << 8) & 0xFF'0000) | (x << 24)) | kLabelAudio;
  }
  ORVANE_LANES_INLINE static V4 from_wire(V4 q) {
    const U4 w = U4(q);
    return V4(((w << 16) & 0xFF00'0000) | (w & 0xFF'0000) | ((w >> 16) & 0xFF00));
  }
};

#if ORVANE_LANES_AVX2
using B32 = uint8_t __attribute__((vector_size(32)));
struct Avx2 {
  using V = V8;
  // Bytes 2 1 0 of each sample after an empty byte, then the label.
  ORVANE_LANES_INLINE static V8 to_wire(V8 s) {
    const B32 b = B32(s), zero{};
    return V8(__builtin_shufflevector(b, zero, 32, 2, 1, 0, 32, 6, 5, 4, 32, 10, 9, 8, 32, 14, 13,
                                      12, 32, 18, 17, 16, 32, 22, 21, 20, 32, 26, 25, 24, 32, 30,
                                      29, 28)) |
           kLabelAudio;
  }
  // Bytes 3 2 1 of each quadlet (its data, in wire order) over an empty low byte.
  ORVANE_LANES_INLINE static V8 from_wire(V8 q) {
    const B32 b = B32(q), zero{};
    return V8(__builtin_shufflevector(b, zero, 32, 3, 2, 1, 32, 7, 6, 5, 32, 11, 10, 9, 32, 15, 14,
                                      13, 32, 19, 18, 17, 32, 23, 22, 21, 32, 27, 26, 25, 32, 31,
                                      30, 29));
  }
};
#endif

}  // namespace orvane::engine::lanes
