// Moving one packet's samples between the wire layout and the sources and sinks of a stream.
// Sources and sinks are decided once per span of frames (between half-buffer boundaries, record
// ends and packet ends): a pointer per client and channel, a byte pointer per PCM record. The
// loops inside hold no lock, no division and no per-sample test of where a sample comes from.
#pragma once

#include <cstdint>
#include <span>

#include "orvane/format/stream_format.h"

namespace orvane::engine {

// Little-endian PCM containers of the kernel clients. 8-bit PCM is unsigned (silence 0x80).
enum class Container : uint8_t { U8 = 1, S16 = 2, S24 = 3, S32 = 4 };
constexpr uint32_t container_bytes(Container c) {
  return uint32_t(c);
}
// The container for a client's bit depth; false for a depth no container holds.
constexpr bool container_from_bits(uint32_t bits, Container* out) {
  switch (bits) {
    case 8: *out = Container::U8; return true;
    case 16: *out = Container::S16; return true;
    case 24: *out = Container::S24; return true;
    case 32: *out = Container::S32; return true;
    default: return false;
  }
}

// Where frame f, channel c of a packet sits among its quadlets. Above 96 kHz frames f and f + 1
// share a wire block channel by channel (2c, 2c + 1), so packing goes straight into that layout.
struct WireLayout {
  uint32_t channels = 0;     // n audio channels
  uint32_t dbs = 0;          // quadlets per wire block
  uint32_t frame_shift = 0;  // 1 above 96 kHz: two frames per wire block
  uint32_t midi = 0;         // 1 when the last quadlet of each block is MIDI

  constexpr uint32_t audio_index(uint32_t frame, uint32_t channel) const {
    return (frame >> frame_shift) * dbs + (channel << frame_shift) +
           (frame & ((1u << frame_shift) - 1));
  }
  constexpr uint32_t midi_index(uint32_t wire_block) const { return wire_block * dbs + dbs - 1; }
};
constexpr WireLayout wire_layout(const format::StreamFormat& f) {
  return WireLayout{f.audio_channels, f.dbs, f.frames_per_block == 2 ? 1u : 0u, f.midi};
}

// A PCM record's samples for the span: interleaved over `channels`, starting at `data`.
struct PcmSpan {
  const uint8_t* data = nullptr;  // null: no record, nothing read
  Container container = Container::S16;
};

// One AC-3 overwrite: stream channel `channel` takes client channel `source` of each frame.
// The driver maps the i-th masked channel to source i mod the client's channels once per list.
struct Ac3Route {
  uint32_t channel;
  uint32_t source;
};

struct TalkSources {
  // clients x channels output pointers at the span's first frame, one row per client; null for a
  // client channel without a buffer or a client not acknowledged. Each sample read is cleared.
  std::span<int32_t* const> asio;
  PcmSpan render;  // interleaved over the stream's channels
  PcmSpan ac3;     // interleaved over ac3_channels
  uint32_t ac3_channels = 0;
  std::span<const Ac3Route> ac3_routes;
};

// Writes the audio quadlets of frames first .. first + frames - 1 of a packet into `payload`
// (wire order; it must hold the packet's wire blocks): per sample the ASIO samples >> 8 and the
// render sample summed, clamped to 24 bits and labelled 0x40; no source gives 0x40000000; then
// the AC-3 routes overwrite their channels. The data packets of a descriptor lie back to back,
// so a run of them is one span (first 0, their frames summed, the first one's payload) as long as
// no source changes between them; one call costs far less than a call per packet.
void pack_audio(const WireLayout& layout, const TalkSources& sources, uint32_t first,
                uint32_t frames, uint8_t* payload);

// Writes the MIDI quadlets (host order) of wire blocks first .. first + quadlets.size() - 1.
void pack_midi(const WireLayout& layout, uint32_t first, std::span<const uint32_t> quadlets,
               uint8_t* payload);

struct ListenSinks {
  // clients x channels input pointers at the span's first frame, one row per client; null for a
  // client channel without a buffer.
  std::span<int32_t* const> asio;
  uint32_t acknowledged = 0;  // bit k: client k gets the samples; otherwise it gets zeros
  uint8_t* capture = nullptr;  // interleaved over the stream's channels; null: none
  Container capture_container = Container::S16;
};

// Reads the audio of frames first .. first + frames - 1 of an accepted packet's payload (wire
// order) into the sinks: ASIO samples left-justified in 32 bits, capture samples in the capture
// container. As with pack_audio, back-to-back data packets may be taken as one span.
void unpack_audio(const WireLayout& layout, const uint8_t* payload, uint32_t first,
                  uint32_t frames, const ListenSinks& sinks);

// The instruction sets the two moves above are built for. They take the best one the processor
// has; tests and benchmarks name one to compare them. Every set writes the same bytes.
enum class Kernels : uint8_t {
  Baseline,  // what the library is compiled for (SSE2 on x86-64; plain code without vectors)
  Avx2,      // x86-64 with AVX2: byte shuffles and min/max
};
bool kernels_available(Kernels kernels);
// As above with the given set; one the processor lacks falls back to the baseline.
void pack_audio(Kernels kernels, const WireLayout& layout, const TalkSources& sources,
                uint32_t first, uint32_t frames, uint8_t* payload);
void unpack_audio(Kernels kernels, const WireLayout& layout, const uint8_t* payload,
                  uint32_t first, uint32_t frames, const ListenSinks& sinks);

}  // namespace orvane::engine
