/*
 * Converts between host-order sample frames and wire-order payload blocks. Both directions first
 * cap the block count by what both spans hold, then either copy quadlets one to one (one frame per
 * block) or interleave two frames channel by channel, with the first frame's MIDI quadlet last.
 */
#include "orvane/format/data_block.h"

#include <algorithm>

namespace orvane::format {
namespace {

// Bounded by the spans, so a short buffer truncates instead of overrunning.
uint32_t blocks_that_fit(const StreamFormat& format, size_t frame_quadlets, size_t payload_bytes) {
  // An invalid format returns 0 here, which also keeps both divisions below from dividing by zero,
  // since a nonzero DBS implies a nonzero F.
  if (!format.valid()) return 0;
  const size_t by_frames =
      frame_quadlets / (size_t(format.frame_quadlets) * format.frames_per_block);
  // Example at 192 kHz with n = 2 and MIDI: F = 3, DBS = 5. A 30-quadlet frame span gives 30 / 6 =
  // 5 and an 80-byte payload gives 80 / 20 = 4, so 4 blocks.
  const size_t by_payload = payload_bytes / (size_t(format.dbs) * 4);
  return uint32_t(std::min(by_frames, by_payload));
}

}  // namespace

uint32_t pack_frames(const StreamFormat& format, std::span<const uint32_t> frames,
                     std::span<uint8_t> payload) {
  const uint32_t blocks = blocks_that_fit(format, frames.size(), payload.size());
  // Copied out of `format`: the payload stores may alias it, and the compiler would reload each
  // field on every quadlet.
  const uint32_t n = format.audio_channels;
  const uint32_t midi = format.midi;
  const uint32_t frame_quadlets = format.frame_quadlets;
  const uint32_t* in = frames.data();
  uint8_t* out = payload.data();
  if (format.frames_per_block == 1) {
    // At one frame per block DBS equals F, so the frames already lie in wire order and only need
    // byte swapping.
    const uint32_t quadlets = blocks * format.dbs;
    for (uint32_t q = 0; q < quadlets; ++q, out += 4) kova::store_be32(out, in[q]);
    return blocks;
  }
  // Each pass uses 2F input quadlets and writes 2n + MIDI output quadlets.
  for (uint32_t b = 0; b < blocks; ++b, in += 2 * frame_quadlets) {
    const uint32_t* second = in + frame_quadlets;
    for (uint32_t c = 0; c < n; ++c, out += 8) {
      kova::store_be32(out, in[c]);
      kova::store_be32(out + 4, second[c]);
    }
    if (midi) {
      kova::store_be32(out, in[n]);
      out += 4;
    }
  }
  return blocks;
}

uint32_t unpack_frames(const StreamFormat& format, std::span<const uint8_t> payload,
                       uint32_t wire_blocks, std::span<uint32_t> frames) {
  const uint32_t blocks =
      std::min(wire_blocks, blocks_that_fit(format, frames.size(), payload.size()));
  const uint32_t n = format.audio_channels;
  const uint32_t midi = format.midi;
  const uint32_t frame_quadlets = format.frame_quadlets;
  const uint8_t* in = payload.data();
  uint32_t* out = frames.data();
  if (format.frames_per_block == 1) {
    const uint32_t quadlets = blocks * format.dbs;
    for (uint32_t q = 0; q < quadlets; ++q, in += 4) out[q] = kova::load_be32(in);
    return blocks;
  }
  for (uint32_t b = 0; b < blocks; ++b, out += 2 * frame_quadlets) {
    uint32_t* second = out + frame_quadlets;
    for (uint32_t c = 0; c < n; ++c, in += 8) {
      out[c] = kova::load_be32(in);
      second[c] = kova::load_be32(in + 4);
    }
    if (midi) {
      out[n] = kova::load_be32(in);
      // The wire carries no MIDI for the second frame, so it gets the empty label.
      second[n] = kAm824MidiNone;
      in += 4;
    }
  }
  // Two frames come from each double block.
  return blocks * 2;
}

}  // namespace orvane::format
