// Bytes on the wire: the CIP header, AM824 quadlets, stream sizes and the double-block layout.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "listen_buffer.h"
#include "orvane/format/format.h"

namespace orvane::format {
namespace {

using Bytes8 = std::array<uint8_t, 8>;
// Copies the header's eight bytes exactly as they sit in memory, so the expectations below check
// that the struct's own layout already is the wire order.
Bytes8 bytes_of(const CIP_HEADER& h) {
  Bytes8 b;
  std::memcpy(b.data(), &h, 8);
  return b;
}
// Stores the quadlet big-endian, the order it leaves in, so element 0 is the label byte.
std::array<uint8_t, 4> wire_bytes(uint32_t quadlet) {
  std::array<uint8_t, 4> b;
  kova::store_be32(b.data(), quadlet);
  return b;
}

TEST(CipHeader, BuiltInWireOrder) {
  // Node 3 on bus 0x3FF, 48 kHz, 8 channels and MIDI.
  const StreamFormat format = stream_format(48000, 8, true);
  const CIP_HEADER tmpl = cip_template(format, 0xFFC3);
  // Byte 1 is DBS 9, eight audio quadlets plus one MIDI quadlet; byte 4 holds FMT 0x10 with its
  // top bit set, which parsing strips; byte 5 is FDF 2 for 48 kHz; the DBC in byte 3 starts at 0.
  EXPECT_EQ(bytes_of(tmpl), (Bytes8{0x03, 0x09, 0x00, 0x00, 0x90, 0x02, 0xFF, 0xFF}));

  // At one frame per block, six frames make six blocks: 6 × 9 × 4 = 216 payload bytes, fewer than
  // the eight-block maximum.
  std::vector<uint32_t> frames(6 * format.frame_quadlets, kAm824Silence);
  std::vector<uint8_t> payload(format.full_payload_bytes);
  TALK_PACKET_HEADER header{};
  // The DBC 0x10 and SYT 0x1234 passed here land in byte 3 and bytes 6 and 7 of the packet's own
  // copy of the header.
  EXPECT_EQ(build_talk_packet(format, tmpl, 0x10, 0x1234, frames, payload, &header), 6u);
  EXPECT_EQ(header.header_bytes, 8);
  EXPECT_EQ(header.payload_bytes, 216);
  EXPECT_EQ(bytes_of(header.cip), (Bytes8{0x03, 0x09, 0x00, 0x10, 0x90, 0x02, 0x12, 0x34}));
  EXPECT_EQ(bytes_of(tmpl)[3], 0x00);  // the template keeps its own DBC

  // Parsing strips the form bits of bytes 0 and 4.
  const CipFields f = cip_parse(header.cip);
  // FMT reads back as 0x10 once byte 4's form bits are gone, and SID 3 is the low six bits of node
  // 0xFFC3.
  EXPECT_EQ(f, (CipFields{.sid = 3, .dbs = 9, .dbc = 0x10, .fmt = 0x10, .fdf = 2, .syt = 0x1234}));
}

TEST(Am824, QuadletsOnTheWire) {
  struct Case {
    const char* what;
    uint32_t quadlet;
    std::array<uint8_t, 4> wire;
  };
  // An audio quadlet is label 0x40 over a 24-bit two's-complement sample, so -1 becomes 0xFFFFFF;
  // a MIDI byte follows label 0x81, and no MIDI is a bare 0x80.
  const Case cases[] = {
      {"sample 0x123456", am824_audio(0x123456), {0x40, 0x12, 0x34, 0x56}},
      {"sample -1", am824_audio(-1), {0x40, 0xFF, 0xFF, 0xFF}},
      {"silence", am824_audio(0), {0x40, 0x00, 0x00, 0x00}},
      {"MIDI 0x90", am824_midi(0x90), {0x81, 0x90, 0x00, 0x00}},
      {"no MIDI", kAm824MidiNone, {0x80, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) EXPECT_EQ(wire_bytes(c.quadlet), c.wire) << c.what;

  // Audio is read from the data bits whatever the label.
  EXPECT_EQ(am824_sample(0x40FF'FFFF), -1);
  EXPECT_EQ(am824_sample(0x0012'3456), 0x123456);
  EXPECT_EQ(am824_sample(0x4080'0000), -0x800000);
  // The left-aligned form moves the 24 bits to the top of 32, so 0x123456 becomes 0x12345600.
  EXPECT_EQ(am824_sample_left(0x4012'3456), 0x1234'5600);
  // Clamping saturates to -0x800000..0x7FFFFF, so the sum of two full-scale samples stays at full
  // scale.
  EXPECT_EQ(clamp_sample24(2LL * 0x7FFFFF), 0x7FFFFF);  // two clients at full scale
  EXPECT_EQ(clamp_sample24(-0x800001), -0x800000);

  uint8_t byte = 0;
  EXPECT_TRUE(am824_midi_byte(am824_midi(0xF8), &byte));
  EXPECT_EQ(byte, 0xF8);
  // Only a quadlet labelled 0x81 gives a byte: labels 0x80, 0x82 and 0x83 are refused, and so is
  // audio whose first data byte happens to be 0x81.
  for (uint32_t q : {kAm824MidiNone, 0x8290'1200u, 0x8390'1234u, am824_audio(0x810000)})
    EXPECT_FALSE(am824_midi_byte(q, &byte)) << std::hex << q;
}

TEST(StreamFormat, SizesPerShape) {
  struct Case {
    uint32_t hz, channels;
    bool midi;
    uint32_t dbs, fdf, wire_blocks, payload, max_packet, bandwidth;
  };
  // Payload is blocks × DBS × 4, so the first row gives 8 × 9 × 4 = 288; from 176.4 kHz up, DBS
  // counts two frames' audio plus one MIDI quadlet, so 8 channels and MIDI give 2 × 8 + 1 = 17.
  const Case cases[] = {
      {48000, 8, true, 9, 2, 8, 288, 324, 308},
      {44100, 2, false, 2, 1, 8, 64, 100, 84},
      {96000, 1, true, 2, 4, 16, 128, 164, 148},
      {176400, 2, false, 4, 3, 16, 256, 292, 276},
      {192000, 8, true, 17, 4, 16, 1088, 1188, 1172},
      {48000, 0, true, 1, 2, 8, 32, 68, 52},  // a MIDI-only entry
  };
  for (const Case& c : cases) {
    const StreamFormat f = stream_format(c.hz, c.channels, c.midi);
    SCOPED_TRACE(::testing::Message() << c.hz << " Hz, " << c.channels << " + " << c.midi);
    EXPECT_TRUE(f.valid());
    EXPECT_EQ(f.dbs, c.dbs);
    EXPECT_EQ(f.fdf, c.fdf);
    EXPECT_EQ(f.max_wire_blocks, c.wire_blocks);
    EXPECT_EQ(f.full_payload_bytes, c.payload);
    EXPECT_EQ(f.max_packet_bytes, c.max_packet);
    EXPECT_EQ(f.bandwidth_bytes, c.bandwidth);
  }
  EXPECT_FALSE(stream_format(48000, 0, false).valid());
  // 127 channels and MIDI at 192 kHz need DBS 2 × 127 + 1 = 255, the most the DBS byte holds; 128
  // channels alone would need 256 and are refused.
  EXPECT_TRUE(stream_format(192000, 127, true).valid());  // DBS 255
  EXPECT_FALSE(stream_format(192000, 128, false).valid());
}

// 8 channels and MIDI at 192 kHz: DBS 17, FDF 4, 16 double blocks, DBC +16 per full packet.
TEST(DoubleBlocks, LayoutAt192k) {
  const StreamFormat format = stream_format(192000, 8, true);
  ASSERT_EQ(format.dbs, 17u);
  ASSERT_EQ(format.fdf, 4);
  std::vector<uint32_t> frames(32 * format.frame_quadlets);
  for (uint32_t f = 0; f < 32; ++f) {
    // Each sample packs its frame number above its channel, frame << 8 | channel, so any quadlet
    // found on the wire tells where it came from; odd frames carry no MIDI.
    for (uint32_t c = 0; c < 8; ++c) frames[f * 9 + c] = am824_audio(int32_t(f << 8 | c));
    frames[f * 9 + 8] = f % 2 ? kAm824MidiNone : am824_midi(uint8_t(f));
  }
  std::vector<uint8_t> payload(format.full_payload_bytes);
  TALK_PACKET_HEADER header{};
  const uint32_t blocks =
      build_talk_packet(format, cip_template(format, 0), 0xF8, 0x1234, frames, payload, &header);
  // 32 frames fill 16 double blocks, and the DBC moves by blocks, so 0xF8 + 16 wraps to 0x08.
  EXPECT_EQ(blocks, 16u);
  EXPECT_EQ(header.payload_bytes, 16 * 17 * 4);
  EXPECT_EQ(next_dbc(0xF8, blocks), 0x08);

  // Wire block 5 holds frames 10 and 11, channel by channel, then frame 10's MIDI quadlet.
  const uint8_t* block = payload.data() + 5 * 17 * 4;
  for (uint32_t c = 0; c < 8; ++c) {
    // Block 5 starts 5 × 17 × 4 bytes in; channel c of frame 10 is quadlet 2c and of frame 11 is
    // quadlet 2c + 1, which leaves quadlet 16, byte 64, for frame 10's MIDI.
    EXPECT_EQ(kova::load_be32(block + 8 * c), am824_audio(int32_t(10 << 8 | c))) << c;
    EXPECT_EQ(kova::load_be32(block + 8 * c + 4), am824_audio(int32_t(11 << 8 | c))) << c;
  }
  EXPECT_EQ(kova::load_be32(block + 64), am824_midi(10));
}

// Frames leave through build_talk_packet and come back through receive_packet and unpack_frames.
TEST(DoubleBlocks, RoundTripThroughBuildAndParse) {
  struct Shape {
    uint32_t hz, channels;
    bool midi;
  };
  const Shape shapes[] = {{48000, 8, true},
                          {96000, 1, false},
                          {176400, 2, true},
                          {192000, 8, true},
                          {192000, 1, false}};
  for (const Shape& s : shapes) {
    const StreamFormat format = stream_format(s.hz, s.channels, s.midi);
    SCOPED_TRACE(::testing::Message() << s.hz << " Hz, " << s.channels << " + " << s.midi);
    const uint32_t frame_count = format.frames_per_packet;
    std::vector<uint32_t> sent(frame_count * format.frame_quadlets);
    for (uint32_t f = 0; f < frame_count; ++f) {
      uint32_t* frame = &sent[f * format.frame_quadlets];
      // Samples are negative, nonzero and distinct for each frame and channel, so a misplaced
      // quadlet or a lost sign shows up as a mismatch.
      for (uint32_t c = 0; c < s.channels; ++c) frame[c] = am824_audio(-int32_t(f * 64 + c + 1));
      // Above 96 kHz only even frames have a MIDI quadlet on the wire.
      if (s.midi)
        frame[s.channels] = f % format.frames_per_block ? kAm824MidiNone : am824_midi(uint8_t(f));
    }
    std::vector<uint8_t> payload(format.full_payload_bytes);
    TALK_PACKET_HEADER header{};
    const uint32_t blocks =
        build_talk_packet(format, cip_template(format, 2), 0x40, 0x2345, sent, payload, &header);
    ASSERT_EQ(blocks, format.max_wire_blocks);

    // Wraps the built payload as the platform delivers it: data_length counts the 8-byte CIP
    // header plus the payload, and the MDL is the format's largest packet.
    const auto buffer = testing::listen_buffer(header.cip, kCipHeaderBytes + header.payload_bytes,
                                               payload, format.max_packet_bytes);
    ExpectedDbc expected;
    const ReceivedPacket p = receive_packet(format, buffer, expected);
    ASSERT_TRUE(p.accepted()) << int(p.verdict);
    EXPECT_EQ(p.wire_blocks, blocks);
    EXPECT_EQ(p.cip.syt, 0x2345);
    EXPECT_EQ(expected.next, uint8_t(0x40 + blocks));

    std::vector<uint32_t> received(sent.size());
    // Every frame comes back; at double-block rates the equality holds only because the odd frames
    // were sent holding kAm824MidiNone where the wire has no MIDI quadlet.
    EXPECT_EQ(unpack_frames(format, p.payload, p.wire_blocks, received), frame_count);
    EXPECT_EQ(received, sent);
  }
}

// The engines' in-place form of the same layout: merge through scratch, split back.
TEST(DoubleBlocks, MergeAndSplitAreInverse) {
  const uint32_t n = 3;
  const uint32_t pair[] = {1, 2, 3, am824_midi(7), 11, 12, 13, am824_midi(9)};
  uint32_t block[2 * n + 1];
  // With three channels, two frames of four quadlets merge into seven: the channels interleaved
  // pairwise, then only the first frame's MIDI.
  merge_frame_pair(pair, n, 1, block);
  const uint32_t want_block[] = {1, 11, 2, 12, 3, 13, am824_midi(7)};
  EXPECT_TRUE(std::equal(std::begin(block), std::end(block), std::begin(want_block)));

  uint32_t back[2 * (n + 1)];
  // Splitting restores both frames but fills the second frame's MIDI quadlet with the value
  // passed, so am824_midi(9) does not survive the round trip.
  split_double_block(block, n, 1, back, kAm824MidiNone);
  const uint32_t want_back[] = {1, 2, 3, am824_midi(7), 11, 12, 13, kAm824MidiNone};
  EXPECT_TRUE(std::equal(std::begin(back), std::end(back), std::begin(want_back)));
}

}  // namespace
}  // namespace orvane::format
