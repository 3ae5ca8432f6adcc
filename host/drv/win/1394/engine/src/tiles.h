// Tiles between registers and a packet's wire layout: G channels from c (G is 4, or 1 for the
// channels left over) over up to W frames from a packet frame, held as one row per channel with
// the frames in lanes. A whole tile (4 channels x W frames, and above 96 kHz starting on a
// block) moves as vectors after a transpose; anything else lane by lane.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kova/byte_order.h"
#include "lanes.h"
#include "orvane/engine/samples.h"
#include "orvane/format/am824.h"

namespace orvane::engine::tiles {

using lanes::V4;
using lanes::V8;

inline size_t byte_at(const WireLayout& layout, uint32_t frame, uint32_t channel) {
  return size_t(layout.audio_index(frame, channel)) * 4;
}

template <class V, uint32_t G>
ORVANE_LANES_INLINE bool whole(const WireLayout& layout, uint32_t frame, uint32_t m) {
  return G == 4 && m == lanes::kWidth<V> && (layout.frame_shift == 0 || (frame & 1) == 0);
}

// Rows of wire quadlets (already converted) to their places in the payload. Below 96 kHz a
// transpose gives one row of 4 channels per block; above, a block holds channel c of frames f and
// f + 1 side by side.
template <class V, uint32_t G>
ORVANE_LANES_INLINE void store(const WireLayout& layout, uint32_t frame, uint32_t c, uint32_t m,
                               V (&q)[G], uint8_t* payload) {
  if constexpr (G == 4) {
    if (whole<V, G>(layout, frame, m)) {
      uint8_t* at = payload + byte_at(layout, frame, c);
      const size_t block = size_t(layout.dbs) * 4;
      if constexpr (lanes::kWidth<V> == 4) {
        if (layout.frame_shift == 0) {
          lanes::transpose(q);
          ORVANE_LANES_UNROLL
          for (uint32_t i = 0; i < 4; ++i) lanes::store(at + i * block, q[i]);
        } else {
          lanes::transpose_pairs(q[0], q[1]);
          lanes::transpose_pairs(q[2], q[3]);
          lanes::store(at, q[0]);
          lanes::store(at + 16, q[2]);
          lanes::store(at + block, q[1]);
          lanes::store(at + block + 16, q[3]);
        }
      } else {
        if (layout.frame_shift == 0) {
          lanes::transpose(q);  // row i: frames f + i and f + 4 + i
          ORVANE_LANES_UNROLL
          for (uint32_t i = 0; i < 4; ++i) {
            lanes::store(at + i * block, lanes::low_half(q[i]));
            lanes::store(at + (i + 4) * block, lanes::high_half(q[i]));
          }
        } else {
          lanes::transpose_pairs(q[0],
                                 q[1]);  // channels c, c + 1: frames (f, f + 1 | f + 4, f + 5)
          lanes::transpose_pairs(q[2],
                                 q[3]);  // and (f + 2, f + 3 | f + 6, f + 7); then c + 2, c + 3
          lanes::transpose_halves(q[0], q[2]);  // blocks of frames f and f + 4
          lanes::transpose_halves(q[1], q[3]);  // blocks of frames f + 2 and f + 6
          lanes::store(at, q[0]);
          lanes::store(at + block, q[1]);
          lanes::store(at + 2 * block, q[2]);
          lanes::store(at + 3 * block, q[3]);
        }
      }
      return;
    }
  }
  for (uint32_t j = 0; j < G; ++j)
    for (uint32_t i = 0; i < m; ++i) {
      const uint32_t v = uint32_t(q[j][i]);
      std::memcpy(payload + byte_at(layout, frame + i, c + j), &v, 4);
    }
}

// The payload's quadlets to rows of left-justified samples; lanes past m are zero.
template <class Isa, uint32_t G>
ORVANE_LANES_INLINE void load(const WireLayout& layout, uint32_t frame, uint32_t c, uint32_t m,
                              const uint8_t* payload, typename Isa::V (&r)[G]) {
  using V = typename Isa::V;
  if constexpr (G == 4) {
    if (whole<V, G>(layout, frame, m)) {
      const uint8_t* at = payload + byte_at(layout, frame, c);
      const size_t block = size_t(layout.dbs) * 4;
      if constexpr (lanes::kWidth<V> == 4) {
        if (layout.frame_shift == 0) {
          ORVANE_LANES_UNROLL
          for (uint32_t i = 0; i < 4; ++i) r[i] = Isa::from_wire(lanes::load<V>(at + i * block));
          lanes::transpose(r);
        } else {
          r[0] = Isa::from_wire(lanes::load<V>(at));
          r[1] = Isa::from_wire(lanes::load<V>(at + block));
          r[2] = Isa::from_wire(lanes::load<V>(at + 16));
          r[3] = Isa::from_wire(lanes::load<V>(at + block + 16));
          lanes::transpose_pairs(r[0], r[1]);
          lanes::transpose_pairs(r[2], r[3]);
        }
      } else {
        if (layout.frame_shift == 0) {
          ORVANE_LANES_UNROLL
          for (uint32_t i = 0; i < 4; ++i)
            r[i] = Isa::from_wire(lanes::halves(lanes::load<V4>(at + i * block),
                                                lanes::load<V4>(at + (i + 4) * block)));
          lanes::transpose(r);
        } else {
          ORVANE_LANES_UNROLL
          for (uint32_t i = 0; i < 4; ++i) r[i] = Isa::from_wire(lanes::load<V>(at + i * block));
          lanes::transpose_halves(r[0], r[2]);
          lanes::transpose_halves(r[1], r[3]);
          lanes::transpose_pairs(r[0], r[1]);
          lanes::transpose_pairs(r[2], r[3]);
        }
      }
      return;
    }
  }
  for (uint32_t j = 0; j < G; ++j) {
    r[j] = V{};
    for (uint32_t i = 0; i < m; ++i)
      r[j][i] =
          format::am824_sample_left(kova::load_be32(payload + byte_at(layout, frame + i, c + j)));
  }
}

// Frame rows (channels c .. c + 3 of frames f, f + 1, ..., as a PCM record holds them) to
// channel rows over W frames, and back.
template <class V>
ORVANE_LANES_INLINE void from_rows(const V4* rows, V (&r)[4]) {
  if constexpr (lanes::kWidth<V> == 4) {
    ORVANE_LANES_UNROLL
    for (uint32_t i = 0; i < 4; ++i) r[i] = rows[i];
  } else {
    ORVANE_LANES_UNROLL
    for (uint32_t i = 0; i < 4; ++i) r[i] = lanes::halves(rows[i], rows[i + 4]);
  }
  lanes::transpose(r);
}
template <class V>
ORVANE_LANES_INLINE void to_rows(V (&r)[4], V4* rows) {
  lanes::transpose(r);
  if constexpr (lanes::kWidth<V> == 4) {
    ORVANE_LANES_UNROLL
    for (uint32_t i = 0; i < 4; ++i) rows[i] = r[i];
  } else {
    ORVANE_LANES_UNROLL
    for (uint32_t i = 0; i < 4; ++i) {
      rows[i] = lanes::low_half(r[i]);
      rows[i + 4] = lanes::high_half(r[i]);
    }
  }
}

}  // namespace orvane::engine::tiles
