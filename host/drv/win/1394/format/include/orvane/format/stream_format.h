// The shape of one stream on the wire, computed once when the stream is built: quadlets per frame
// and per wire block, the FDF, and the sizes the buffers and the bandwidth are claimed with.
#pragma once

#include <cstdint>

#include "orvane/format/rates.h"

namespace orvane::format {

inline constexpr uint32_t kMaxAudioChannels = 127;    // 2n + 1 must fit the one-byte DBS
inline constexpr uint32_t kMidiSlots = 8;             // ports one MIDI quadlet per block can carry
inline constexpr uint32_t kPacketOverheadBytes = 36;  // receive buffer beyond F x m quadlets
inline constexpr uint32_t kBandwidthOverheadBytes = 20;  // bandwidth beyond F x m quadlets

struct StreamFormat {
  uint32_t rate_hz = 0;
  uint32_t audio_channels = 0;      // n
  uint32_t midi = 0;                // 1 when the stream carries MIDI: one quadlet per wire block
  uint32_t frame_quadlets = 0;      // F = n + midi: one sample frame
  uint32_t frames_per_block = 1;    // 2 above 96 kHz: a wire block holds frames f and f + 1
  uint32_t dbs = 0;                 // quadlets per wire block: F, or 2n + midi above 96 kHz
  uint8_t fdf = 0;                  // rate_sfc: above 96 kHz the SFC of half the rate
  uint32_t frames_per_packet = 0;   // m = syt_interval_ceil: sample frames in a full packet
  uint32_t max_wire_blocks = 0;     // m / frames_per_block: no packet may carry more
  uint32_t full_payload_bytes = 0;  // dbs x 4 x max_wire_blocks
  uint32_t max_packet_bytes = 0;    // F x m x 4 + 36: the receive buffer
  uint32_t bandwidth_bytes = 0;     // F x m x 4 + 20: claimed per cycle at S400

  // A stream the wire can carry: at least one quadlet per block and a DBS that fits its byte.
  constexpr bool valid() const { return dbs != 0 && audio_channels <= kMaxAudioChannels; }
};

constexpr StreamFormat stream_format(uint32_t rate_hz, uint32_t audio_channels, bool midi) {
  StreamFormat f;
  f.rate_hz = rate_hz;
  f.audio_channels = audio_channels;
  f.midi = midi ? 1 : 0;
  f.frame_quadlets = audio_channels + f.midi;
  f.frames_per_block = frames_per_wire_block(rate_hz);
  f.dbs = f.frames_per_block * audio_channels + f.midi;
  f.fdf = rate_sfc(rate_hz);
  f.frames_per_packet = syt_interval_ceil(rate_hz);
  f.max_wire_blocks = f.frames_per_packet / f.frames_per_block;
  f.full_payload_bytes = f.dbs * 4 * f.max_wire_blocks;
  f.max_packet_bytes = f.frame_quadlets * f.frames_per_packet * 4 + kPacketOverheadBytes;
  f.bandwidth_bytes = f.frame_quadlets * f.frames_per_packet * 4 + kBandwidthOverheadBytes;
  return f;
}

// The MIDI slot of wire block i in a packet whose header DBC is dbc: the slot follows the block's
// own DBC value, so it does not restart with each packet.
constexpr uint32_t midi_slot(uint8_t dbc, uint32_t wire_block) {
  return (dbc + wire_block) % kMidiSlots;
}

}  // namespace orvane::format
