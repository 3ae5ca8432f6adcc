// Data blocks: up to 96 kHz one sample frame per block (n audio quadlets, then the MIDI quadlet);
// above it a double block carries frames f and f + 1 channel by channel, then frame f's MIDI
// quadlet. The per-block moves treat quadlets as opaque; the packet-level calls convert between
// host-order frames and the wire-order payload.
#pragma once

#include <cstdint>
#include <span>

#include "kova/byte_order.h"
#include "orvane/format/am824.h"
#include "orvane/format/stream_format.h"

namespace orvane::format {

// Frames f and f + 1 (2F quadlets, one after the other) into one wire block of 2n + midi quadlets.
// Frame f + 1's MIDI quadlet has no place on the wire and is dropped. No overlap allowed: the
// transmit engine merges through its scratch buffer.
inline void merge_frame_pair(const uint32_t* frames, uint32_t n, uint32_t midi, uint32_t* block) {
  const uint32_t* second = frames + n + midi;
  for (uint32_t c = 0; c < n; ++c) {
    block[2 * c] = frames[c];
    block[2 * c + 1] = second[c];
  }
  if (midi) block[2 * n] = frames[n];
}

// The reverse: one double block into frames f and f + 1; frame f + 1 gets `midi_fill` as its MIDI
// quadlet.
inline void split_double_block(const uint32_t* block, uint32_t n, uint32_t midi, uint32_t* frames,
                               uint32_t midi_fill) {
  uint32_t* second = frames + n + midi;
  for (uint32_t c = 0; c < n; ++c) {
    frames[c] = block[2 * c];
    second[c] = block[2 * c + 1];
  }
  if (midi) {
    frames[n] = block[2 * n];
    second[n] = midi_fill;
  }
}

// Lays whole wire blocks of host-order frames (F quadlets each) into `payload` in wire order, as
// many as both spans hold; above 96 kHz frames go in pairs. Returns the wire blocks written.
uint32_t pack_frames(const StreamFormat& format, std::span<const uint32_t> frames,
                     std::span<uint8_t> payload);

// Takes `wire_blocks` blocks of a wire-order payload apart into host-order frames, as many as
// `frames` holds. Above 96 kHz each odd frame's MIDI quadlet reads as kAm824MidiNone. Returns the
// frames written.
uint32_t unpack_frames(const StreamFormat& format, std::span<const uint8_t> payload,
                       uint32_t wire_blocks, std::span<uint32_t> frames);

}  // namespace orvane::format
