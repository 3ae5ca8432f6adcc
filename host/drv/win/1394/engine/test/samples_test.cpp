// Packing a talk packet's samples from the clients and unpacking a listen packet into them: the
// exact quadlets per source and container, the clamp, the clearing of what was read, and the
// wire layout above 96 kHz.
#include "orvane/engine/samples.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kova/byte_order.h"
#include "orvane/format/am824.h"
#include "orvane/format/data_block.h"
#include "orvane/format/talk_packet.h"

namespace orvane::engine {
namespace {

uint32_t quadlet(const std::vector<uint8_t>& payload, uint32_t index) {
  return kova::load_be32(payload.data() + size_t(index) * 4);
}

// Client buffers, one per client and channel, and their pointer table.
struct Clients {
  Clients(uint32_t clients, uint32_t channels, uint32_t frames)
      : buffers(size_t(clients) * channels, std::vector<int32_t>(frames)) {
    for (auto& b : buffers) pointers.push_back(b.data());
  }
  std::vector<std::vector<int32_t>> buffers;
  std::vector<int32_t*> pointers;
};

TEST(PackAudio, OneQuadletPerSourceAndContainer) {
  const WireLayout layout = wire_layout(format::stream_format(48000, 1, false));
  struct Case {
    const char* what;
    Container render;
    std::vector<uint8_t> render_bytes;  // one sample, or empty for no render record
    std::vector<int32_t> asio;          // one sample per client
    uint32_t quadlet;
  };
  const Case cases[] = {
      {"no source", Container::S16, {}, {}, 0x4000'0000},
      {"one client, low byte dropped", Container::S16, {}, {0x123456FF}, 0x4012'3456},
      {"two clients at full scale", Container::S16, {}, {0x7FFFFF00, 0x7FFFFF00}, 0x407F'FFFF},
      {"two clients at negative full scale", Container::S16, {},
       {int32_t(0x80000000), int32_t(0x80000000)}, 0x4080'0000},
      {"five clients cancel", Container::S16, {},
       {0x100, 0x200, -0x300, 0x7FFFFF00, -0x7FFFFF00}, 0x4000'0000},
      {"render 16", Container::S16, {0x34, 0x12}, {}, 0x4012'3400},
      {"render 16 negative", Container::S16, {0x00, 0x80}, {}, 0x4080'0000},
      {"render 24", Container::S24, {0x56, 0x34, 0x12}, {}, 0x4012'3456},
      {"render 24 negative", Container::S24, {0xFF, 0xFF, 0xFF}, {}, 0x40FF'FFFF},
      {"render 32", Container::S32, {0x78, 0x56, 0x34, 0x12}, {}, 0x4012'3456},
      {"render 8 silence is 0x80", Container::U8, {0x80}, {}, 0x4000'0000},
      {"render 8 at 0", Container::U8, {0x00}, {}, 0x4080'0000},
      {"render 8 at 0xFF", Container::U8, {0xFF}, {}, 0x407F'0000},
      {"render and ASIO, clamped", Container::S16, {0xFF, 0x7F}, {0x7FFFFF00}, 0x407F'FFFF},
      {"render and ASIO", Container::S24, {0x00, 0x00, 0x10}, {0x00100000}, 0x4010'1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clients clients(uint32_t(c.asio.size()), 1, 1);
    for (size_t k = 0; k < c.asio.size(); ++k) clients.buffers[k][0] = c.asio[k];
    TalkSources sources;
    sources.asio = clients.pointers;
    if (!c.render_bytes.empty()) sources.render = {c.render_bytes.data(), c.render};
    std::vector<uint8_t> payload(4, 0xEE);
    pack_audio(layout, sources, 0, 1, payload.data());
    EXPECT_EQ(quadlet(payload, 0), c.quadlet);
    for (const auto& b : clients.buffers) EXPECT_EQ(b[0], 0) << "a read sample is cleared";
  }
}

TEST(PackAudio, MissingChannelBuffersAndSpans) {
  // 2 channels, 2 clients; client 1 has no buffer for channel 0. A span from frame 3 writes only
  // its own frames.
  const WireLayout layout = wire_layout(format::stream_format(48000, 2, true));  // DBS 3
  Clients clients(2, 2, 8);
  for (uint32_t f = 0; f < 8; ++f) {
    clients.buffers[0][f] = int32_t(f + 1) << 8;  // client 0, channel 0
    clients.buffers[1][f] = int32_t(f + 1) << 12;  // client 0, channel 1
    clients.buffers[3][f] = int32_t(f + 1) << 16;  // client 1, channel 1
  }
  clients.pointers[2] = nullptr;
  for (int32_t*& p : clients.pointers)
    if (p) p += 3;
  TalkSources sources;
  sources.asio = clients.pointers;
  std::vector<uint8_t> payload(8 * 3 * 4, 0xEE);
  pack_audio(layout, sources, 3, 4, payload.data());
  for (uint32_t f = 0; f < 8; ++f) {
    const bool inside = f >= 3 && f < 7;
    const uint32_t s = f - 3 + 4;  // the sample value read at frame f of the span
    EXPECT_EQ(quadlet(payload, f * 3), inside ? format::am824_audio(int32_t(s)) : 0xEEEEEEEEu);
    EXPECT_EQ(quadlet(payload, f * 3 + 1),
              inside ? format::am824_audio(int32_t(s << 4 | s << 8)) : 0xEEEEEEEEu);
    EXPECT_EQ(quadlet(payload, f * 3 + 2), 0xEEEEEEEEu) << "the MIDI quadlet is not audio";
    EXPECT_EQ(clients.buffers[0][f], inside ? 0 : int32_t(f + 1) << 8);
  }
}

TEST(PackAudio, Ac3RoutesTakeOneClientFramePerStreamFrame) {
  // A mono AC-3 client on channels 1 and 3 of 4: both carry the same sample of each frame, so
  // the client plays at its own speed.
  const WireLayout layout = wire_layout(format::stream_format(48000, 4, false));
  const std::vector<uint8_t> ac3 = {0x01, 0x00, 0x02, 0x00, 0x03, 0x00};  // 16-bit: 1, 2, 3
  const Ac3Route routes[] = {{1, 0}, {3, 0}, {9, 0}};  // a channel past the stream is ignored
  TalkSources sources;
  sources.ac3 = {ac3.data(), Container::S16};
  sources.ac3_channels = 1;
  sources.ac3_routes = routes;
  std::vector<uint8_t> payload(3 * 4 * 4);
  pack_audio(layout, sources, 0, 3, payload.data());
  for (uint32_t f = 0; f < 3; ++f) {
    const uint32_t sample = format::am824_audio(int32_t(f + 1) << 8);
    EXPECT_EQ(quadlet(payload, f * 4 + 0), format::kAm824Silence);
    EXPECT_EQ(quadlet(payload, f * 4 + 1), sample);
    EXPECT_EQ(quadlet(payload, f * 4 + 2), format::kAm824Silence);
    EXPECT_EQ(quadlet(payload, f * 4 + 3), sample);
  }
}

// The existing frame packer is the reference for the layout at every rate class.
TEST(PackAudio, MatchesTheWireLayoutAt48And192kHz) {
  for (const uint32_t hz : {48000u, 96000u, 192000u}) {
    SCOPED_TRACE(hz);
    const format::StreamFormat fmt = format::stream_format(hz, 8, true);
    const WireLayout layout = wire_layout(fmt);
    const uint32_t frames = fmt.frames_per_packet;
    const uint32_t blocks = frames / fmt.frames_per_block;
    if (hz == 192000) {
      EXPECT_EQ(fmt.dbs, 17u);
      EXPECT_EQ(blocks, 16u);
      EXPECT_EQ(format::next_dbc(0xF8, blocks), 0x08);
    }
    Clients clients(1, 8, frames);
    std::vector<uint32_t> reference(size_t(frames) * fmt.frame_quadlets);
    std::vector<uint32_t> midi(blocks);
    for (uint32_t f = 0; f < frames; ++f) {
      for (uint32_t c = 0; c < 8; ++c) {
        const int32_t s = int32_t(f * 16 + c) - 100;
        clients.buffers[c][f] = s * 256;
        reference[size_t(f) * fmt.frame_quadlets + c] = format::am824_audio(s);
      }
      const uint32_t m = f % 3 ? format::kAm824MidiNone : format::am824_midi(uint8_t(f));
      reference[size_t(f) * fmt.frame_quadlets + 8] = m;
      if (f % fmt.frames_per_block == 0) midi[f / fmt.frames_per_block] = m;
    }
    std::vector<uint8_t> expected(fmt.full_payload_bytes);
    ASSERT_EQ(format::pack_frames(fmt, reference, expected), blocks);

    TalkSources sources;
    sources.asio = clients.pointers;
    std::vector<uint8_t> payload(fmt.full_payload_bytes, 0xEE);
    pack_audio(layout, sources, 0, frames, payload.data());
    pack_midi(layout, 0, midi, payload.data());
    EXPECT_EQ(payload, expected);

    // And back: every frame of the packet reaches the client, 32 frames at 192 kHz.
    Clients in(1, 8, frames);
    ListenSinks sinks;
    sinks.asio = in.pointers;
    sinks.acknowledged = 1;
    unpack_audio(layout, payload.data(), 0, frames, sinks);
    for (uint32_t c = 0; c < 8; ++c)
      for (uint32_t f = 0; f < frames; ++f)
        ASSERT_EQ(in.buffers[c][f], (int32_t(f * 16 + c) - 100) * 256) << c << " " << f;
  }
}

TEST(UnpackAudio, LeftJustifiedZerosWhenUnacknowledgedAndCaptureContainers) {
  const WireLayout layout = wire_layout(format::stream_format(48000, 2, false));
  // Frame 0: 0x123456 and -1; frame 1: -0x800000 and 0x7FFFFF. Labels are not looked at.
  const uint32_t wire[] = {0x40123456, 0x00FFFFFF, 0x40800000, 0x817FFFFF};
  std::vector<uint8_t> payload(sizeof wire);
  for (uint32_t i = 0; i < 4; ++i) kova::store_be32(payload.data() + i * 4, wire[i]);

  Clients clients(2, 2, 2);
  for (auto& b : clients.buffers) b.assign(2, 0x5555);
  ListenSinks sinks;
  sinks.asio = clients.pointers;
  sinks.acknowledged = 0b01;  // client 1 missed its acknowledgement
  unpack_audio(layout, payload.data(), 0, 2, sinks);
  EXPECT_EQ(clients.buffers[0], (std::vector<int32_t>{0x12345600, int32_t(0x80000000)}));
  EXPECT_EQ(clients.buffers[1], (std::vector<int32_t>{-0x100, 0x7FFFFF00}));
  EXPECT_EQ(clients.buffers[2], (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(clients.buffers[3], (std::vector<int32_t>{0, 0}));

  struct Case {
    Container container;
    std::vector<uint8_t> bytes;  // frame 0 ch 0, ch 1, frame 1 ch 0, ch 1
  };
  const Case cases[] = {
      {Container::U8, {0x92, 0x7F, 0x00, 0xFF}},
      {Container::S16, {0x34, 0x12, 0xFF, 0xFF, 0x00, 0x80, 0xFF, 0x7F}},
      {Container::S24, {0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F}},
      {Container::S32, {0x00, 0x56, 0x34, 0x12, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80,
                        0x00, 0xFF, 0xFF, 0x7F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.container));
    std::vector<uint8_t> capture(c.bytes.size() + 1, 0xEE);
    ListenSinks record;
    record.capture = capture.data();
    record.capture_container = c.container;
    unpack_audio(layout, payload.data(), 0, 2, record);
    EXPECT_EQ(std::vector<uint8_t>(capture.begin(), capture.end() - 1), c.bytes);
    EXPECT_EQ(capture.back(), 0xEE);
  }
}

}  // namespace
}  // namespace orvane::engine
