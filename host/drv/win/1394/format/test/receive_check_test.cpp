// Which received packets are used, what a dropped one leaves behind, and where MIDI bytes go.
#include "orvane/format/receive_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "kova/byte_order.h"
#include "listen_buffer.h"
#include "orvane/format/am824.h"
#include "orvane/format/talk_packet.h"

namespace orvane::format {
namespace {

// A packet as a device sends it; a case bends one part of it.
struct Packet {
  CIP_HEADER cip;
  uint32_t data_length;
  std::vector<uint8_t> data;
  size_t mdl_bytes;

  std::vector<uint8_t> buffer() const {
    return testing::listen_buffer(cip, data_length, data, mdl_bytes);
  }
};

Packet device_packet(const StreamFormat& format, uint8_t dbc, uint32_t blocks) {
  Packet p{cip_template(format, 1), kCipHeaderBytes + blocks * format.dbs * 4, {}, 0};
  p.cip.dbc = dbc;
  p.data.assign(blocks * format.dbs * 4, 0);
  p.mdl_bytes = format.max_packet_bytes;
  return p;
}

TEST(ReceiveCheck, AcceptsOnlyWhatTheStreamCanTake) {
  const StreamFormat two_midi_48k = stream_format(48000, 2, true);    // DBS 3, 8 blocks, MDL 132
  const StreamFormat one_48k = stream_format(48000, 1, false);        // DBS 1, 8 blocks, MDL 68
  const StreamFormat one_midi_192k = stream_format(192000, 1, true);  // DBS 3, 16 blocks, MDL 292
  struct Case {
    const char* what;
    const StreamFormat* format;
    uint32_t blocks;
    std::function<void(Packet&)> bend;
    ReceiveVerdict verdict;
    uint32_t wire_blocks;
  };
  const auto none = [](Packet&) {};
  const Case cases[] = {
      {"a full packet", &two_midi_48k, 8, none, ReceiveVerdict::Accepted, 8},
      {"data_length 8", &two_midi_48k, 0, none, ReceiveVerdict::Accepted, 0},
      {"a partial last block", &two_midi_48k, 2, [](Packet& p) { p.data_length += 11; },
       ReceiveVerdict::Accepted, 2},
      {"form bits of FMT other than 10", &two_midi_48k, 8, [](Packet& p) { p.cip.fmt = 0x50; },
       ReceiveVerdict::Accepted, 8},
      {"data_length 7", &two_midi_48k, 0, [](Packet& p) { p.data_length = 7; },
       ReceiveVerdict::TooShort, 0},
      {"one block too many", &two_midi_48k, 9, none, ReceiveVerdict::TooManyBlocks, 0},
      {"13 blocks of 1 channel", &one_48k, 13, none, ReceiveVerdict::TooManyBlocks, 0},
      {"15 blocks of 1 channel", &one_48k, 15, none, ReceiveVerdict::PastBuffer, 0},
      {"17 double blocks", &one_midi_192k, 17, none, ReceiveVerdict::TooManyBlocks, 0},
      {"data past the MDL", &two_midi_48k, 8,
       [](Packet& p) { p.mdl_bytes = 8 + p.data_length - 1; }, ReceiveVerdict::PastBuffer, 0},
      {"a cut prefix", &two_midi_48k, 0, [](Packet& p) { p.mdl_bytes = 15; },
       ReceiveVerdict::Truncated, 0},
      {"DBS 0", &two_midi_48k, 8, [](Packet& p) { p.cip.dbs = 0; }, ReceiveVerdict::DbsZero, 0},
      {"DBS 4", &two_midi_48k, 6, [](Packet& p) { p.cip.dbs = 4; }, ReceiveVerdict::DbsMismatch, 0},
      {"FMT 0x11", &two_midi_48k, 8, [](Packet& p) { p.cip.fmt = 0x91; },
       ReceiveVerdict::FmtMismatch, 0},
      {"a foreign FDF", &two_midi_48k, 8, [](Packet& p) { p.cip.fdf = 1; },
       ReceiveVerdict::FdfMismatch, 0},
      {"FDF with its N flag", &two_midi_48k, 8, [](Packet& p) { p.cip.fdf |= 0x08; },
       ReceiveVerdict::FdfMismatch, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StreamFormat& format = *c.format;
    // A good packet sets the expected DBC; the case's packet follows with a DBC of its own.
    ExpectedDbc expected;
    ASSERT_TRUE(
        receive_packet(format, device_packet(format, 0x20, 8).buffer(), expected).accepted());
    ASSERT_EQ(expected.next, 0x28);

    Packet bent = device_packet(format, 0x99, c.blocks);
    c.bend(bent);
    const ReceivedPacket p = receive_packet(format, bent.buffer(), expected);
    EXPECT_EQ(p.verdict, c.verdict);
    EXPECT_EQ(p.wire_blocks, c.wire_blocks);
    EXPECT_EQ(p.payload.size(), size_t(c.wire_blocks) * format.dbs * 4);
    if (p.accepted()) {
      EXPECT_TRUE(p.dbc_gap);
      EXPECT_EQ(expected.next, uint8_t(0x99 + c.wire_blocks));
    } else {
      EXPECT_FALSE(p.dbc_gap);
      EXPECT_EQ(expected.next, 0x28);  // a dropped packet leaves the count alone
    }
  }
}

TEST(ReceiveCheck, DroppedPacketStillReportsItsFormat) {
  const StreamFormat format = stream_format(96000, 2, false);
  Packet p = device_packet(format, 0, 4);
  p.cip.fdf = 1;
  p.cip.fmt = 0x91;
  const ReceivedPacket r = receive_check(format, p.buffer());
  EXPECT_FALSE(r.accepted());
  EXPECT_EQ(sfc_to_hz(r.cip.fdf), 44100u);  // the rate the device actually sends
  EXPECT_EQ(r.cip.fmt, 0x11);
}

TEST(ReceiveCheck, DbcGapsAreCountedAndThePacketUsed) {
  const StreamFormat format = stream_format(48000, 2, false);
  struct Step {
    uint8_t dbc;
    uint32_t blocks;
    bool gap;
    uint16_t next;
  };
  const Step steps[] = {
      {0x37, 8, false, 0x3F},  // the first packet after a start is never a gap
      {0x3F, 0, false, 0x3F},  // an empty packet keeps the count
      {0x3F, 8, false, 0x47}, {0x50, 8, true, 0x58},  // counted; the count follows the packet
      {0x58, 8, false, 0x60}, {0xFC, 8, true, 0x04},  // wraps at 256
      {0x04, 8, false, 0x0C},
  };
  ExpectedDbc expected;
  for (const Step& s : steps) {
    const ReceivedPacket p =
        receive_packet(format, device_packet(format, s.dbc, s.blocks).buffer(), expected);
    ASSERT_TRUE(p.accepted());
    EXPECT_EQ(p.dbc_gap, s.gap) << std::hex << int(s.dbc);
    EXPECT_EQ(expected.next, s.next) << std::hex << int(s.dbc);
  }
}

TEST(ReceiveMidi, SlotFollowsTheBlocksDbc) {
  // 48 kHz, 2 channels and MIDI, header DBC 0xFE: blocks 0..3 carry slots 6, 7, 0, 1.
  const StreamFormat format = stream_format(48000, 2, true);
  const uint32_t midi[] = {am824_midi(0x90), 0x8245'4600u, kAm824MidiNone, am824_midi(0x45)};
  Packet packet = device_packet(format, 0xFE, 4);
  for (uint32_t b = 0; b < 4; ++b) {
    kova::store_be32(&packet.data[(b * 3 + 0) * 4], am824_audio(0x7FFFFF));
    kova::store_be32(&packet.data[(b * 3 + 2) * 4], midi[b]);
  }
  const auto buffer = packet.buffer();
  const ReceivedPacket p = receive_check(format, buffer);
  ASSERT_TRUE(p.accepted());

  struct Case {
    uint32_t block;
    uint32_t ports;
    bool delivered;
    uint32_t slot;
    uint8_t byte;
  };
  const Case cases[] = {
      {0, 8, true, 6, 0x90}, {1, 8, false, 0, 0},  // label 0x82 delivers nothing
      {2, 8, false, 0, 0},                         // no data
      {3, 8, true, 1, 0x45},                       // DBC 0xFE, block 3: slot 1
      {3, 1, false, 0, 0},                         // a slot the stream has no port for
      {4, 8, false, 0, 0},                         // past the packet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "block " << c.block << ", " << c.ports << " ports");
    MidiByte got{99, 0};
    EXPECT_EQ(receive_midi(format, p, c.block, c.ports, &got), c.delivered);
    if (c.delivered) {
      EXPECT_EQ(got.slot, c.slot);
      EXPECT_EQ(got.byte, c.byte);
    }
  }
  EXPECT_EQ(midi_slot(0xFE, 3), 1u);
}

}  // namespace
}  // namespace orvane::format
