// The driver's packet format library and the simulated device's own wire code check each other:
// what the device sends, the driver's receive checks take (or drop for the reason each broken
// form deserves); what the driver builds, the device's receiver takes without a fault.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "kova/registers.h"
#include "orvane/format/format.h"
#include "sim/Bus.h"
#include "sim/KovaDevice.h"

namespace orvane::testing {
namespace {

namespace fmt = orvane::format;

// Collects the packets of the channels it listens to in listen form (prefix, CIP, data) cut at
// the receive buffer's size, as the bus driver writes them; sends what a test queues.
class Host final : public ieee1394::IsochHost {
 public:
  explicit Host(size_t buffer_bytes) : buffer_bytes_(buffer_bytes) {}

  ieee1394::IsochHostCycle begin_cycle(const ieee1394::IsochCycle&) override {
    packets_.clear();
    if (!next.empty()) {
      sending_ = std::move(next);
      next.clear();
      ieee1394::IsochPacket p;
      p.channel = talk_channel;
      p.data = sending_;
      packets_.push_back(p);
    }
    return {packets_, listen, 0};
  }
  void receive(const ieee1394::IsochCycle& cycle, const ieee1394::IsochPacket& packet) override {
    const uint32_t seconds = cycle.cycle_time >> 25, number = (cycle.cycle_time >> 12) & 0x1FFF;
    const uint32_t prefix[2] = {(seconds & 7) << 13 | number,
                                uint32_t(packet.data.size()) << 16 | 1u << 14 | 0xA0u};
    std::vector<uint8_t> b(8 + packet.data.size());
    std::memcpy(b.data(), prefix, 8);
    std::memcpy(b.data() + 8, packet.data.data(), packet.data.size());
    b.resize(buffer_bytes_);  // the whole receive buffer: what lies past the packet is stale
    received.push_back(std::move(b));
  }

  uint64_t listen = 0;
  uint8_t talk_channel = 0;
  std::vector<uint8_t> next;
  std::vector<std::vector<uint8_t>> received;

 private:
  size_t buffer_bytes_;
  std::vector<uint8_t> sending_;
  std::vector<ieee1394::IsochPacket> packets_;
};

void stream_on(sim::KovaDevice& device, bool tx, uint32_t channel) {
  const KOVA_SECTIONS s = device.sections();
  const uint32_t offset = tx ? s.tx_offset : s.rx_offset;
  const uint32_t size = device.peek(kova::section_bytes(offset) + 4);
  device.poke(kova::stream_entry_bytes(offset, size, 0), channel);
  device.poke(device.global_byte(kKovaGlobalStreamEnable), 1);
}

class WireCross : public ::testing::Test {
 protected:
  WireCross() : bus([] { return int64_t(0); }) {
    device = std::make_unique<sim::KovaDevice>(*sim::kova_preset("tamberlo"));
    bus.add(*device);
  }
  ~WireCross() override { bus.unplug(*device); }

  // Tamberlo's entries: 8 channels and MIDI at 48 kHz.
  const fmt::StreamFormat format = fmt::stream_format(48000, 8, true);
  std::unique_ptr<sim::KovaDevice> device;
  sim::Bus bus;
};

TEST_F(WireCross, TheDriverTakesWhatTheDeviceSendsAndDropsEachBrokenForm) {
  Host host(format.max_packet_bytes);
  stream_on(*device, true, 2);
  host.listen = 1 << 2;
  const uint8_t midi[] = {0x90, 0x3C, 0x64};
  device->isoch().send_midi(0, 0, midi);
  uint64_t cycle = 0;
  for (; cycle < 400; ++cycle) bus.run_cycle(cycle, host);
  fmt::ExpectedDbc dbc;
  std::vector<uint8_t> bytes;
  for (const auto& b : host.received) {
    const fmt::ReceivedPacket p = fmt::receive_packet(format, b, dbc);
    ASSERT_TRUE(p.accepted()) << int(p.verdict);
    EXPECT_FALSE(p.dbc_gap);
    EXPECT_TRUE(p.wire_blocks == 0 || p.wire_blocks == 8);
    EXPECT_EQ(p.wire_blocks == 0, p.cip.syt == fmt::kSytNone);
    for (uint32_t i = 0; i < p.wire_blocks; ++i) {
      fmt::MidiByte m;
      if (fmt::receive_midi(format, p, i, 1, &m)) bytes.push_back(m.byte);
      // Channel 6 of each frame, as the driver reads it: 6 << 16 | frame.
      EXPECT_EQ(fmt::am824_sample(kova::load_be32(p.payload.data() + 4 * (9 * i + 6))) >> 16, 6);
    }
  }
  EXPECT_EQ(bytes, std::vector<uint8_t>(midi, midi + 3));

  const struct {
    sim::PacketBreak kind;
    fmt::ReceiveVerdict verdict;
  } cases[] = {
      {sim::PacketBreak::kDataLength7, fmt::ReceiveVerdict::TooShort},
      {sim::PacketBreak::kOversize, fmt::ReceiveVerdict::PastBuffer},
      // Nine blocks of nine quadlets end past the receive buffer before they are too many.
      {sim::PacketBreak::kExtraBlock, fmt::ReceiveVerdict::PastBuffer},
      {sim::PacketBreak::kDbsZero, fmt::ReceiveVerdict::DbsZero},
      {sim::PacketBreak::kBadFmt, fmt::ReceiveVerdict::FmtMismatch},
      {sim::PacketBreak::kBadFdf, fmt::ReceiveVerdict::FdfMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.kind));
    host.received.clear();
    device->isoch().break_packets(0, c.kind);
    for (int i = 0; i < 4; ++i) bus.run_cycle(cycle++, host);
    std::vector<fmt::ReceiveVerdict> verdicts;
    for (const auto& b : host.received)
      if (fmt::ReceiveVerdict v = fmt::receive_check(format, b).verdict;
          v != fmt::ReceiveVerdict::Accepted)
        verdicts.push_back(v);
    EXPECT_EQ(verdicts, std::vector<fmt::ReceiveVerdict>{c.verdict});
  }
  // A gap in the DBC is taken and flagged.
  host.received.clear();
  fmt::ExpectedDbc gap;
  device->isoch().break_packets(0, sim::PacketBreak::kDbcGap);
  for (int i = 0; i < 8; ++i) bus.run_cycle(cycle++, host);
  int gaps = 0;
  for (const auto& b : host.received) gaps += fmt::receive_packet(format, b, gap).dbc_gap;
  EXPECT_EQ(gaps, 1);
}

TEST_F(WireCross, TheDeviceTakesWhatTheDriverBuilds) {
  Host host(0);
  stream_on(*device, false, 5);
  host.talk_channel = 5;
  const uint16_t host_node = bus.topology().local_node_id;
  const fmt::CIP_HEADER cip = fmt::cip_template(format, host_node);
  uint8_t dbc = 0;
  std::vector<uint32_t> frames(8 * format.frame_quadlets);
  std::vector<uint8_t> payload(format.full_payload_bytes);
  uint64_t frame = 0;
  for (uint64_t cycle = 16; cycle < 16 + 400; ++cycle) {
    // Six frames a cycle at 48 kHz: a full packet on three cycles of four.
    const bool full = cycle % 4 != 0;
    fmt::TALK_PACKET_HEADER header{};
    uint32_t blocks = 0;
    if (full) {
      for (uint32_t f = 0; f < 8; ++f, ++frame) {
        for (uint32_t c = 0; c < 8; ++c)
          frames[f * 9 + c] = fmt::am824_audio(int32_t(c << 16 | (frame & 0xFFFF)));
        frames[f * 9 + 8] =
            f == 0 && frame < 64 ? fmt::am824_midi(uint8_t(frame)) : fmt::kAm824MidiNone;
      }
      const uint16_t syt = fmt::ticks_to_syt(int32_t((cycle + 2) % 16 * 3072));
      blocks = fmt::build_talk_packet(format, cip, dbc, syt, frames, payload, &header);
    } else {
      header = fmt::talk_packet_header(cip, dbc, fmt::kSytNone, 0);
    }
    host.next.assign(reinterpret_cast<const uint8_t*>(&header.cip),
                     reinterpret_cast<const uint8_t*>(&header.cip) + 8);
    host.next.insert(host.next.end(), payload.begin(), payload.begin() + header.payload_bytes);
    dbc = fmt::next_dbc(dbc, blocks);
    bus.run_cycle(cycle, host);
  }
  const sim::KovaReceiveCounters k = device->isoch().receive_counters(0);
  EXPECT_EQ(k.packets, 400u);
  EXPECT_EQ(k.data_packets, 300u);
  EXPECT_EQ(k.sid_errors + k.dbs_errors + k.byte2_errors + k.fmt_errors + k.fdf_errors +
                k.length_errors + k.dbc_errors + k.empty_syt_errors + k.missing_syt_errors +
                k.block_count_errors + k.syt_late_errors + k.midi_slot_errors,
            0u);
  const std::vector<int32_t> channel_7 = device->isoch().received_samples(0, 7);
  ASSERT_EQ(channel_7.size(), 2400u);
  EXPECT_EQ(channel_7.back(), 7 << 16 | 2399);
}

}  // namespace
}  // namespace orvane::testing
