// Packing and parsing one full packet of 8 channels and MIDI, per rate: the work the transmit and
// receive engines repeat every bus cycle for every stream.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "orvane/format/format.h"

namespace {

using namespace orvane::format;

constexpr uint32_t kChannels = 8;

// Samples -> AM824 frames -> CIP header and wire-order payload.
void BM_PackFullPacket(benchmark::State& state) {
  // The rate comes from the benchmark argument (48000 or 192000), with 8 channels and MIDI on; the
  // frame count and quadlets per frame come from this format.
  const StreamFormat format = stream_format(uint32_t(state.range(0)), kChannels, true);
  const uint32_t frame_count = format.frames_per_packet;
  std::vector<int32_t> samples(frame_count * kChannels);
  // These are spread test values: i = 0 gives -0x400000 and i = 1 gives 7919 - 0x400000.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = int32_t(i * 7919) - 0x400000;
  std::vector<uint32_t> frames(frame_count * format.frame_quadlets);
  std::vector<uint8_t> payload(format.full_payload_bytes);
  const CIP_HEADER cip = cip_template(format, 1);
  TALK_PACKET_HEADER header{};
  uint8_t dbc = 0;

  for (auto _ : state) {
    // Each frame gets kChannels audio quadlets, then one MIDI quadlet at index kChannels.
    for (uint32_t f = 0; f < frame_count; ++f) {
      uint32_t* frame = &frames[f * format.frame_quadlets];
      for (uint32_t c = 0; c < kChannels; ++c) frame[c] = am824_audio(samples[f * kChannels + c]);
      // Only frames 0, 4, 8, … carry a MIDI byte; the rest carry kAm824MidiNone.
      frame[kChannels] = f % 4 ? kAm824MidiNone : am824_midi(uint8_t(f));
    }
    const uint32_t blocks = build_talk_packet(format, cip, dbc, 0x1234, frames, payload, &header);
    // The block count returned advances dbc, so each iteration builds the next packet of a
    // continuing stream rather than the same one.
    dbc = next_dbc(dbc, blocks);
    benchmark::DoNotOptimize(payload.data());
    benchmark::DoNotOptimize(header);
    benchmark::ClobberMemory();
  }
  // Items are frames, so the reported rate reads as frames per second.
  state.SetItemsProcessed(int64_t(state.iterations()) * frame_count);
}

// Listen-form buffer -> acceptance -> host-order frames -> left-justified samples and MIDI bytes.
void BM_ParseFullPacket(benchmark::State& state) {
  const StreamFormat format = stream_format(uint32_t(state.range(0)), kChannels, true);
  const uint32_t frame_count = format.frames_per_packet;
  std::vector<uint32_t> frames(frame_count * format.frame_quadlets, am824_audio(0x123456));
  // One MIDI quadlet per block overwrites the audio value at index kChannels of the block's first
  // frame.
  for (uint32_t f = 0; f < frame_count; f += format.frames_per_block)
    frames[f * format.frame_quadlets + kChannels] = am824_midi(uint8_t(f));
  std::vector<uint8_t> payload(format.full_payload_bytes);
  TALK_PACKET_HEADER header{};
  // The packet is built once here; the timed loop below only parses it.
  build_talk_packet(format, cip_template(format, 1), 0, 0x1234, frames, payload, &header);

  std::vector<uint8_t> buffer(format.max_packet_bytes);
  // The buffer is laid out like a received packet: a zero quadlet, an isochronous header whose
  // length covers the CIP header plus payload, then the CIP header, with the payload at
  // kListenDataOffset.
  const LISTEN_PACKET_HEADER prefix{0, iso_packet_header(kCipHeaderBytes + header.payload_bytes, 0),
                                    header.cip};
  std::memcpy(buffer.data(), &prefix, sizeof prefix);
  std::memcpy(buffer.data() + kListenDataOffset, payload.data(), payload.size());

  std::vector<uint32_t> received(frames.size());
  std::vector<int32_t> samples(frame_count * kChannels);
  ExpectedDbc expected;
  for (auto _ : state) {
    // Setting kDbcNone on every pass makes each iteration parse the same packet under the same
    // expectation.
    expected.next = kDbcNone;
    const ReceivedPacket p = receive_packet(format, buffer, expected);
    const uint32_t got = unpack_frames(format, p.payload, p.wire_blocks, received);
    // The loop uses the count unpack_frames returned, not frame_count.
    for (uint32_t f = 0; f < got; ++f)
      for (uint32_t c = 0; c < kChannels; ++c)
        samples[f * kChannels + c] = am824_sample_left(received[f * format.frame_quadlets + c]);
    uint32_t midi_bytes = 0;
    MidiByte m{};
    for (uint32_t b = 0; b < p.wire_blocks; ++b) midi_bytes += receive_midi(format, p, b, 8, &m);
    benchmark::DoNotOptimize(samples.data());
    benchmark::DoNotOptimize(midi_bytes);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * frame_count);
}

BENCHMARK(BM_PackFullPacket)->Arg(48000)->Arg(192000);
BENCHMARK(BM_ParseFullPacket)->Arg(48000)->Arg(192000);

}  // namespace
