// The simulated device's isochronous side: what it transmits (blocking mode, SYT, DBC, AM824
// pattern, MIDI slots, its clock) and how its receiver catches every broken packet form.
#include <algorithm>

#include "isoch_fixture.h"
#include "sim/SampleClock.h"

namespace sim::testing {
namespace {

using wire::get_quadlet;

struct Shape {
  uint32_t dbs;
  uint32_t frames_per_block;
  uint32_t frames_per_packet;
};

TEST(SampleClock, CountsFramesExactlyAndRunsItsPpmOff) {
  const SampleClock nominal(48000, 0, 0);
  EXPECT_EQ(nominal.frames_before(3072), 6u);  // 512 ticks a frame
  EXPECT_EQ(nominal.frames_before(3073), 7u);  // frame 6 sampled at tick 3072
  EXPECT_EQ(nominal.frame_tick(6), 3072u);
  const SampleClock fast(44100, 100, 0);
  EXPECT_EQ(fast.frames_before(24'576'000ull * 10), 441'045u);  // ten seconds, +100 ppm
  for (uint64_t f : {0ull, 1ull, 44099ull, 1'000'003ull})
    EXPECT_EQ(fast.frames_before(fast.frame_tick(f) + 1), f + 1) << f;
}

// A recovered clock: a rate finer than a ppm, frames numbered from any index, and a switch
// between clocks that neither skips nor repeats a frame.
TEST(SampleClock, RunsFinerThanAPpmAndSwitchesWithoutAGap) {
  const SampleClock fine = SampleClock::fine(48000, 500'000, 10'000, 100);  // +0.5 ppm
  EXPECT_EQ(fine.frames_before(10'000), 100u);
  EXPECT_EQ(fine.frames_before(10'001), 101u);
  EXPECT_EQ(fine.frames_before(10'000 - 512), 99u);  // frames before the phase count back
  EXPECT_EQ(fine.frame_tick(99), 10'000u - 512);
  // A thousand seconds at 48 kHz + 0.5 ppm: 24 frames more than nominal.
  EXPECT_EQ(fine.frames_before(10'000 + 24'576'000'000ull), 100u + 48'000'024u);
  const SampleClock crystal(48000, -100, 0);
  for (uint64_t at : {5'000ull, 3'000'000'000ull}) {
    const SampleClock next = fine.continuing(crystal, at);
    EXPECT_EQ(next.frames_before(at), crystal.frames_before(at)) << at;
    EXPECT_NEAR(double(next.frames_before(at + 512 * 10)), crystal.frames_before(at) + 10.5, 0.5);
  }
}

// One transmitting device per rate: one packet per cycle, the data share blocking mode gives,
// every header field right, the pattern in order, SYTs inside their window.
TEST_F(IsochBusTest, TransmitsOneValidPacketPerCycleInBlockingMode) {
  struct Case {
    uint32_t rate_index;
    double data_share;
    Shape shape;  // Tamberlo TX entry 0: 8 channels + MIDI
  };
  const Case cases[] = {
      {kVESK_KOVA_RATE_32K, 0.5, {9, 1, 8}},     {kVESK_KOVA_RATE_44K1, 0.689, {9, 1, 8}},
      {kVESK_KOVA_RATE_48K, 0.75, {9, 1, 8}},    {kVESK_KOVA_RATE_96K, 0.75, {9, 1, 16}},
      {kVESK_KOVA_RATE_192K, 0.75, {17, 2, 32}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate_index);
    KovaDevice& d = plug("tamberlo", c.rate_index);
    const uint8_t channel = uint8_t(devices.size());
    stream_on(d, true, 0, channel);
    host.listen |= uint64_t(1) << channel;
    run(8000);
    const auto& got = host.received[channel];
    ASSERT_EQ(got.size(), 8000u);
    const uint16_t node = *bus.node_id_of(d);
    uint8_t dbc = 0;
    uint64_t frame = 0;
    bool first = true;
    size_t data = 0;
    for (const auto& p : got) {
      const wire::Cip cip = wire::get_cip(p.data.data());
      EXPECT_EQ(cip.sid, node & 0x3F);
      EXPECT_EQ(cip.dbs, c.shape.dbs);
      EXPECT_EQ(cip.byte2 | (cip.fmt ^ 0x90), 0);
      EXPECT_EQ(cip.fdf, wire::kRateSfc[c.rate_index]);
      if (!first) {
        EXPECT_EQ(cip.dbc, dbc);
      }
      first = false;
      const size_t payload = p.data.size() - 8;
      if (payload == 0) {
        EXPECT_EQ(cip.syt, 0xFFFF);
        continue;
      }
      ++data;
      const uint32_t blocks = c.shape.frames_per_packet / c.shape.frames_per_block;
      ASSERT_EQ(payload, size_t(blocks) * c.shape.dbs * 4);
      dbc = uint8_t(cip.dbc + blocks);
      // The SYT lies 2048 .. 6144 ticks after the start of the packet's own cycle.
      const uint32_t t = (cip.syt >> 12) * 3072 + (cip.syt & 0xFFF);
      const uint32_t d16 = (t + 0xC000 - uint32_t(p.cycle & 0xF) * 3072) % 0xC000;
      EXPECT_GE(d16, 2048u);
      EXPECT_LE(d16, 6144u);
      // Channel 5's sample of each frame: 5 << 16 | frame.
      const uint8_t* b = p.data.data() + 8;
      if (frame == 0) frame = get_quadlet(b + 4 * 5 * c.shape.frames_per_block) & 0xFFFF;
      for (uint32_t k = 0; k < blocks; ++k, b += 4 * c.shape.dbs)
        for (uint32_t half = 0; half < c.shape.frames_per_block; ++half, ++frame)
          ASSERT_EQ(get_quadlet(b + 4 * (5 * c.shape.frames_per_block + half)),
                    0x40000000u | 5u << 16 | uint32_t(frame & 0xFFFF));
    }
    EXPECT_NEAR(double(data) / 8000, c.data_share, 0.002);
  }
}

TEST_F(IsochBusTest, MidiBytesRideTheirPortsSlot) {
  KovaDevice& d = plug("varnisk");  // TX entry 0: 16 channels, two MIDI ports
  stream_on(d, true, 0, 1);
  host.listen = 2;
  const uint8_t port0[] = {0x90, 0x40, 0x7F};
  const uint8_t port1[] = {0xB0, 0x07};
  d.isoch().send_midi(0, 0, port0);
  d.isoch().send_midi(0, 1, port1);
  run(200);
  std::vector<uint8_t> seen[8];
  for (const auto& p : host.received[1]) {
    const wire::Cip cip = wire::get_cip(p.data.data());
    const size_t blocks = (p.data.size() - 8) / (4 * cip.dbs);
    for (size_t b = 0; b < blocks; ++b) {
      const uint32_t q = get_quadlet(p.data.data() + 8 + 4 * (cip.dbs * b + 16));
      if (q >> 24 == 0x81) {
        seen[(cip.dbc + b) & 7].push_back(uint8_t(q >> 16));
      } else {
        EXPECT_EQ(q, 0x80000000u);
      }
    }
  }
  EXPECT_EQ(seen[0], std::vector<uint8_t>(port0, port0 + 3));
  EXPECT_EQ(seen[1], std::vector<uint8_t>(port1, port1 + 2));
  for (int s = 2; s < 8; ++s) EXPECT_TRUE(seen[s].empty());
}

// Each broken form reaches a receiving device of the same shape, which counts its kind.
TEST_F(IsochBusTest, TheReceiverCatchesEachBrokenForm) {
  struct Case {
    PacketBreak kind;
    uint64_t KovaReceiveCounters::*counter;
  };
  const Case cases[] = {
      {PacketBreak::kDataLength7, &KovaReceiveCounters::length_errors},
      {PacketBreak::kOversize, &KovaReceiveCounters::length_errors},
      {PacketBreak::kExtraBlock, &KovaReceiveCounters::block_count_errors},
      {PacketBreak::kDbsZero, &KovaReceiveCounters::dbs_errors},
      {PacketBreak::kBadFmt, &KovaReceiveCounters::fmt_errors},
      {PacketBreak::kBadFdf, &KovaReceiveCounters::fdf_errors},
      {PacketBreak::kDbcGap, &KovaReceiveCounters::dbc_errors},
  };
  KovaDevice& sender = plug("tamberlo");
  KovaDevice& receiver = plug("tamberlo");  // its RX entry 0 has the TX entry's shape
  stream_on(sender, true, 0, 6);
  stream_on(receiver, false, 0, 6);
  run(100);
  ASSERT_GT(receiver.isoch().receive_counters(0).data_packets, 50u);
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.kind));
    receiver.isoch().reset_receive(0);
    run(50);
    const KovaReceiveCounters clean = receiver.isoch().receive_counters(0);
    // A reset receiver takes the running count as a first packet: one DBC fault at most.
    EXPECT_LE(clean.faults() - clean.dbc_errors, 0u);
    sender.isoch().break_packets(0, c.kind);
    run(50);
    const KovaReceiveCounters broken = receiver.isoch().receive_counters(0);
    EXPECT_GE(broken.*c.counter, clean.*c.counter + 1);
  }
  EXPECT_EQ(sender.isoch().transmit_counters(0).broken, std::size(cases));
}

TEST_F(IsochBusTest, TwoByteMidiLabelsDeliverNothing) {
  KovaDevice& sender = plug("tamberlo");
  KovaDevice& receiver = plug("tamberlo");
  stream_on(sender, true, 0, 6);
  stream_on(receiver, false, 0, 6);
  const uint8_t bytes[] = {0x90};
  sender.isoch().break_packets(0, PacketBreak::kMidiLabel82, 40);
  sender.isoch().send_midi(0, 0, bytes);
  run(40);
  EXPECT_TRUE(receiver.isoch().received_midi(0, 0).empty());
  run(60);
  EXPECT_EQ(receiver.isoch().received_midi(0, 0), std::vector<uint8_t>{0x90});
}

// Both ends record each byte with its packet and cycle: one bus cycle carries it from the sender
// to the receiver, three packets or more after the port's previous byte.
TEST_F(IsochBusTest, MidiBytesAreRecordedWithTheirPacketAndCycleAtBothEnds) {
  KovaDevice& sender = plug("tamberlo");
  KovaDevice& receiver = plug("tamberlo");
  stream_on(sender, true, 0, 6);
  stream_on(receiver, false, 0, 6);
  const uint8_t bytes[] = {0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00};
  sender.isoch().send_midi(0, 0, bytes);
  run(100);
  const std::vector<KovaMidiRecord> sent = sender.isoch().sent_midi_records(0, 0);
  const std::vector<KovaMidiRecord> got = receiver.isoch().received_midi_records(0, 0);
  ASSERT_EQ(sent.size(), std::size(bytes));
  ASSERT_EQ(got.size(), std::size(bytes));
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].byte, bytes[i]);
    EXPECT_EQ(got[i].byte, bytes[i]);
    EXPECT_EQ(got[i].cycle, sent[i].cycle);
    if (i == 0) continue;
    EXPECT_GE(sent[i].packet, sent[i - 1].packet + 3);
    EXPECT_EQ(got[i].packet - got[i - 1].packet, sent[i].packet - sent[i - 1].packet);
    EXPECT_EQ(got[i].cycle - got[i - 1].cycle, sent[i].cycle - sent[i - 1].cycle);
  }
  EXPECT_TRUE(sender.isoch().sent_midi_records(0, 1).empty());
  EXPECT_TRUE(receiver.isoch().received_midi_records(9, 0).empty());
}

TEST_F(IsochBusTest, RepeatedSytsAreSentOnRequest) {
  KovaDevice& d = plug("tamberlo");
  stream_on(d, true, 0, 3);
  host.listen = 1 << 3;
  run(20);
  d.isoch().break_packets(0, PacketBreak::kEqualSyt);
  run(20);
  std::vector<uint16_t> syts;
  for (const auto& p : host.received[3])
    if (p.data.size() > 8) syts.push_back(wire::get_cip(p.data.data()).syt);
  const auto twice = std::adjacent_find(syts.begin(), syts.end());
  ASSERT_NE(twice, syts.end());
  EXPECT_EQ(std::adjacent_find(twice + 1, syts.end()), syts.end());
}

// The stall knobs: a device falls silent and starts its stream over afterwards (a receiver takes
// the long silence for the end of a stream, not for a fault); an RX entry stops taking its
// channel; data packets go out without their SYT.
TEST_F(IsochBusTest, StallKnobsSilenceRefuseAndUntime) {
  KovaDevice& source = plug("tamberlo");
  KovaDevice& sink = plug("tamberlo");
  stream_on(source, true, 0, 1);
  stream_on(sink, false, 0, 1);
  host.listen = 1 << 1;
  run(100);
  source.isoch().stop_transmitting(1200);
  run(1400);
  const auto& got = host.received[1];
  EXPECT_NEAR(double(got.size()), 100 + 1400 - 1200, 2);
  size_t gap = 0;
  for (size_t i = 1; i < got.size(); ++i)
    if (got[i].cycle - got[i - 1].cycle > 1) gap = i;
  ASSERT_NE(gap, 0u);
  EXPECT_EQ(got[gap].cycle - got[gap - 1].cycle, 1201u);
  EXPECT_EQ(wire::get_cip(got[gap].data.data()).dbc, 0);  // the stream starts over
  EXPECT_EQ(sink.isoch().receive_counters(0).faults(), 0u);
  EXPECT_EQ(sink.isoch().receive_faults_since_start(0), 0u);

  const uint64_t taken = sink.isoch().receive_counters(0).packets;
  sink.isoch().refuse_channel(0, true);
  run(50);
  EXPECT_FALSE(sink.isoch().receiving(0));
  EXPECT_EQ(sink.isoch().receive_counters(0).packets, taken);
  sink.isoch().refuse_channel(0, false);
  run(50);
  EXPECT_TRUE(sink.isoch().receiving(0));
  EXPECT_GE(sink.isoch().receive_counters(0).packets, taken + 48);

  host.received.clear();
  source.isoch().withhold_syt(true);
  run(50);
  size_t data = 0;
  for (const auto& p : host.received[1])
    if (p.data.size() > 8) {
      ++data;
      EXPECT_EQ(wire::get_cip(p.data.data()).syt, 0xFFFF);
    }
  EXPECT_GT(data, 30u);
  EXPECT_GT(sink.isoch().receive_counters(0).missing_syt_errors, 30u);
}

// The receiver checks the host's packets: a well-formed stream counts nothing, and every sample
// and MIDI byte is kept; inputs can come back out of the outputs.
TEST_F(IsochBusTest, ReceivesRecordsAndLoopsBack) {
  KovaDevice& source = plug("tamberlo");
  KovaDevice& loop = plug("tamberlo");
  KovaIsochOptions options;
  options.loopback = true;
  loop.isoch().set_options(options);
  stream_on(source, true, 0, 1);
  stream_on(loop, false, 0, 1);
  stream_on(loop, true, 0, 2);
  host.listen = 1 << 2;
  const uint8_t bytes[] = {0xF8, 0xFA};
  source.isoch().send_midi(0, 0, bytes);
  run(400);
  const KovaReceiveCounters k = loop.isoch().receive_counters(0);
  EXPECT_EQ(k.faults(), 0u) << k.sid_errors << k.dbs_errors << k.fmt_errors << k.fdf_errors
                            << k.length_errors << k.dbc_errors << k.empty_syt_errors
                            << k.missing_syt_errors << k.block_count_errors << k.syt_late_errors
                            << k.rate_errors << k.midi_pace_errors << k.midi_slot_errors;
  EXPECT_GE(k.frames, 2300u);
  const std::vector<int32_t> channel_2 = loop.isoch().received_samples(0, 2);
  ASSERT_FALSE(channel_2.empty());
  for (size_t i = 1; i < channel_2.size(); ++i)
    ASSERT_EQ(channel_2[i], 2 << 16 | ((channel_2[i - 1] + 1) & 0xFFFF)) << i;
  EXPECT_EQ(loop.isoch().received_midi(0, 0), std::vector<uint8_t>(bytes, bytes + 2));
  // What the loop sends on channel 2 is the source's pattern.
  size_t looped = 0;
  for (const auto& p : host.received[2])
    for (size_t at = 8; at + 36 <= p.data.size(); at += 36) {
      const uint32_t q = get_quadlet(p.data.data() + at + 4 * 3);
      if (q == 0x40000000u && looped == 0) continue;  // silence until the first frames came in
      EXPECT_EQ(q >> 16, 0x4003u);
      ++looped;
    }
  EXPECT_GT(looped, 1000u);
}

// An entry without MIDI is recorded a run of frames at a time: every frame kept is the next of
// the one before on every channel, across the recording's end too, whatever its length.
TEST_F(IsochBusTest, RecordsAnEntryWithoutMidiFrameByFrameAcrossTheRingsEnd) {
  KovaDevice& source = plug("varnisk");
  stream_on(source, true, 1, 3);  // ADAT: 16 channels, no MIDI
  const uint32_t lengths[] = {8, 13, 100, 8192};
  std::vector<KovaDevice*> sinks;
  for (uint32_t frames : lengths) {
    KovaDevice& sink = plug("varnisk");
    KovaIsochOptions options;
    options.record_frames = frames;
    sink.isoch().set_options(options);
    stream_on(sink, false, 1, 3);
    sinks.push_back(&sink);
  }
  run(60);  // some 360 frames
  for (size_t i = 0; i < sinks.size(); ++i) {
    const KovaReceiveCounters k = sinks[i]->isoch().receive_counters(1);
    EXPECT_EQ(k.faults(), 0u) << lengths[i];
    ASSERT_GT(k.frames, 300u) << lengths[i];
    for (uint32_t ch : {0u, 5u, 15u}) {
      const std::vector<int32_t> kept = sinks[i]->isoch().received_samples(1, ch);
      ASSERT_EQ(kept.size(), std::min<uint64_t>(k.frames, lengths[i])) << lengths[i];
      for (size_t f = 0; f < kept.size(); ++f) {
        EXPECT_EQ(uint32_t(kept[f]) >> 16, ch) << lengths[i] << " frames, channel " << ch;
        if (f > 0) {
          ASSERT_EQ(kept[f] & 0xFFFF, (kept[f - 1] + 1) & 0xFFFF)
              << lengths[i] << " frames, channel " << ch << ", frame " << f;
        }
      }
    }
  }
}

}  // namespace
}  // namespace sim::testing
