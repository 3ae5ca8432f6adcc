// The receive engine on hand-built listen lists: what a refused packet leaves alone, the DBC
// count, the master's timing history and the talk restart it queues, the ASIO input buffers and
// their period step, and MIDI input. The streams are made by hand, so every packet is exactly
// what the test writes; the driver around them is the real one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "ChildNode.h"
#include "Engines.h"
#include "driver_fixture.h"
#include "kova/byte_order.h"
#include "orvane/engine/samples.h"
#include "orvane/format/format.h"

namespace orvane::testing {
namespace {

namespace fmt = orvane::format;

fmt::StreamFormat format_of(const IsochStream& s) {
  return fmt::stream_format(s.rate_hz, s.audio_channels, s.midi != 0);
}

// A listen stream as creation shapes it, without bus resources.
std::unique_ptr<IsochStream> listen_stream(ULONG rate, ULONG channels, ULONG midi_ports = 0,
                                           ULONG slot = 0, ULONG entry = 0) {
  auto s = std::make_unique<IsochStream>();
  const fmt::StreamFormat f = fmt::stream_format(rate, channels, midi_ports != 0);
  s->slot = slot;
  s->entry = entry;
  s->kind = kStreamListen;
  s->rate_hz = rate;
  s->audio_channels = channels;
  s->midi = midi_ports != 0 ? 1 : 0;
  s->midi_ports = midi_ports;
  s->frame_quadlets = f.frame_quadlets;
  s->dbs = f.dbs;
  s->max_packet_bytes = f.max_packet_bytes;
  s->frames_per_packet = f.frames_per_packet;
  s->syt_interval = fmt::syt_interval(rate);
  s->expected_dbc = kExpectedDbcNone;
  s->cip_template = fmt::cip_template(f, 0);
  KeInitializeSpinLock(&s->pcm_pending.lock);
  return s;
}

// The sample the test writes for channel c of frame f: recognisable, negative for odd channels.
int32_t sample_of(uint32_t c, uint32_t f) {
  const int32_t v = int32_t(c << 16 | (f & 0xFFFF));
  return c & 1 ? -v : v;
}

// One packet as the platform hands it over.
struct Packet {
  uint32_t cycle = 0;  // 8-second cycle count of its arrival
  uint8_t dbc = 0;
  uint16_t syt = fmt::kSytNone;
  uint32_t blocks = 0;  // wire blocks written
  int64_t data_length = -1;  // -1: 8 + the blocks
  uint32_t first_frame = 0;  // the pattern's frame number of its first frame
  std::vector<uint32_t> midi = {};  // MIDI quadlet per wire block (host order); 0x80000000 if absent
  void (*change)(fmt::CIP_HEADER&) = nullptr;
};

// Receive buffers of one list, each as long as the stream's MDL.
class HandList {
 public:
  HandList(const IsochStream& s, ULONG count = 14)
      : stream_(s), stride_((s.max_packet_bytes + 7) & ~7u), memory_(count * stride_), ptrs_(count) {
    for (ULONG i = 0; i < count; ++i) ptrs_[i] = memory_.data() + i * stride_;
    list.count = count;
    list.buffers = ptrs_.data();
  }

  void put(ULONG i, const Packet& p) {
    const fmt::StreamFormat f = format_of(stream_);
    fmt::CIP_HEADER cip = fmt::cip_template(f, 0);
    cip.dbc = p.dbc;
    fmt::cip_set_syt(cip, p.syt);
    if (p.change) p.change(cip);
    std::vector<uint8_t> data(size_t(p.blocks) * f.dbs * 4);
    const engine::WireLayout layout = engine::wire_layout(f);
    for (uint32_t fr = 0; fr < p.blocks * f.frames_per_block; ++fr)
      for (uint32_t c = 0; c < f.audio_channels; ++c)
        kova::store_be32(data.data() + size_t(layout.audio_index(fr, c)) * 4,
                         fmt::am824_audio(sample_of(c, p.first_frame + fr)));
    for (uint32_t b = 0; f.midi && b < p.blocks; ++b)
      kova::store_be32(data.data() + size_t(layout.midi_index(b)) * 4,
                       b < p.midi.size() ? p.midi[b] : 0x80000000u);
    const uint32_t length =
        p.data_length >= 0 ? uint32_t(p.data_length) : uint32_t(8 + data.size());
    PUCHAR buffer = ptrs_[i];
    std::memset(buffer, 0, stride_);
    const fmt::LISTEN_PACKET_HEADER prefix{fmt::receive_stamp(fmt::packed_cycle(p.cycle % 64000)),
                                           fmt::iso_packet_header(length, 5), cip};
    std::memcpy(buffer, &prefix, sizeof prefix);
    const size_t room = stream_.max_packet_bytes - fmt::kListenDataOffset;
    if (!data.empty())
      std::memcpy(buffer + fmt::kListenDataOffset, data.data(), std::min(room, data.size()));
  }

  IsochList list{};

 private:
  const IsochStream& stream_;
  size_t stride_;
  std::vector<uint8_t> memory_;
  std::vector<PUCHAR> ptrs_;
};

class ReceiveEngineTest : public DriverTest {
 protected:
  ReceiveEngineTest() : DriverTest({"tamberlo"}) {}

  void SetUp() override {
    services.streams = false;
    install();
    SystemObject& s = sys();
    // Nothing but the test touches the hand-built streams: the talk restart the history queues
    // finds the reconfiguring byte set and does nothing.
    shared_store(s.reconfiguring, 1);
    history = std::make_unique<IsochStream>();
    history->kind = kStreamTalk;
    history->history_capacity = kStreamHistory;
    history->history_blocks = blocks.data();
    history->history_syts = syts.data();
    history->history_write = -1;
    s.talk()[0] = history.get();
    use_rate(48000);
  }

  void TearDown() override {
    SystemObject& s = sys();
    run_ms(1);
    engines_idle_wait(s);
    for (ULONG k = 0; k < 2 * kStreams; ++k) s.streams[k] = nullptr;
    s.master_listen_stream = kStreams;
    for (ASIO_CLIENT& c : s.asio) c = ASIO_CLIENT{};
    s.engine.counters = BUS_COUNTERS{};
    shared_store(s.reconfiguring, 0);
  }

  void use_rate(ULONG rate) {
    sys().sample_rate_hz = rate;
    services.engine_reset(sys());
  }
  // `stream` is the clock master's first listen stream.
  void make_master(IsochStream& stream) {
    sys().listen()[0] = &stream;
    sys().master_listen_stream = 0;
  }
  void take(IsochStream& stream, HandList& l) {
    const KIRQL old = KeRaiseIrqlToDpcLevel();
    receive_list(sys(), stream, l.list);
    KeLowerIrql(old);
  }
  const BUS_COUNTERS& counters() { return sys().engine.counters; }

  // Client k running with a double buffer of `frames` for every channel of `stream`, as the
  // session layer will leave it; the stream already sees it running.
  std::vector<std::vector<int32_t>>& asio_client(IsochStream& stream, ULONG k, ULONG frames) {
    ASIO_CLIENT& c = sys().asio[k];
    c.open = 1;
    c.running = 1;
    c.buffers = 1;
    c.double_buffer_frames = frames;
    c.buffer_frames = frames / 2;
    c.period_divider = 1;
    c.words = &asio_words[k];
    auto& buffers = asio_buffers[k];
    buffers.assign(stream.audio_channels, std::vector<int32_t>(frames, 0x5A5A5A5A));
    for (ULONG ch = 0; ch < stream.audio_channels; ++ch)
      stream.asio_channels[k][ch] = buffers[ch].data();
    stream.asio_running[k] = 1;
    stream.asio_acknowledged[k] = 1;
    stream.asio_position[k] = 0;
    return buffers;
  }

  std::vector<ULONG> blocks = std::vector<ULONG>(kStreamHistory);
  std::vector<USHORT> syts = std::vector<USHORT>(kStreamHistory);
  std::unique_ptr<IsochStream> history;
  std::vector<std::vector<int32_t>> asio_buffers[kClients];
  ASIO_SHARED_WORDS asio_words[kClients] = {};
};

// ---- validity ----------------------------------------------------------------------------------

// A refused packet between two good ones: the DBC, the history and the ASIO buffers go on as if
// it had not come, and it is counted. A 1-channel stream takes up to m + 7 blocks into its buffer,
// so a packet that claims more than one SYT interval must be refused, not replayed.
TEST_F(ReceiveEngineTest, ARefusedPacketTouchesNeitherDbcNorHistoryNorBuffers) {
  auto stream = listen_stream(48000, 1);
  make_master(*stream);
  const uint32_t m = stream->frames_per_packet;  // 8
  const uint32_t max_length = stream->max_packet_bytes - 8;
  struct Case {
    const char* name;
    int64_t data_length;
    uint32_t blocks;
    void (*change)(fmt::CIP_HEADER&);
    bool accepted;
  };
  const Case cases[] = {
      {"length 7", 7, 0, nullptr, false},
      {"length 8", 8, 0, nullptr, true},
      {"one SYT interval", -1, m, nullptr, true},
      {"one block more", -1, m + 1, nullptr, false},
      {"five blocks more (as far as the buffer reaches)", -1, m + 5, nullptr, false},
      {"past the buffer", int64_t(max_length) + 1, m, nullptr, false},
      {"DBS 0", -1, m, [](fmt::CIP_HEADER& h) { h.dbs = 0; }, false},
      {"DBS 2", -1, m, [](fmt::CIP_HEADER& h) { h.dbs = 2; }, false},
      {"FMT 0x11", -1, m, [](fmt::CIP_HEADER& h) { h.fmt = 0x91; }, false},
      {"FDF of 44.1 kHz", -1, m, [](fmt::CIP_HEADER& h) { h.fdf = 1; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stream->expected_dbc = kExpectedDbcNone;
    stream->dropped = 0;
    history->history_write = -1;
    shared_store(sys().history_full, 0);
    sys().engine.counters = BUS_COUNTERS{};
    auto& buffers = asio_client(*stream, 0, 64);

    const uint32_t middle = c.accepted ? (c.data_length >= 0 ? 0 : c.blocks) : 0;
    HandList l(*stream, 3);
    l.put(0, {.cycle = 100, .dbc = 0, .syt = 0x1000, .blocks = m, .first_frame = 0});
    l.put(1, {.cycle = 101, .dbc = uint8_t(m), .syt = 0x2000, .blocks = c.blocks,
              .data_length = c.data_length, .first_frame = 1000, .change = c.change});
    l.put(2, {.cycle = 102, .dbc = uint8_t(m + middle), .syt = 0x3000, .blocks = m,
              .first_frame = m});
    take(*stream, l);

    EXPECT_EQ(stream->dropped, c.accepted ? 0u : 1u);
    EXPECT_EQ(counters().receive_dbc_discontinuities, 0u);
    EXPECT_EQ(stream->expected_dbc, uint8_t(2 * m + middle));
    EXPECT_EQ(history->history_write, c.accepted ? 3 : 2);
    EXPECT_EQ(stream->asio_position[0], 2 * m + middle);
    // The first packet's frames, then the middle one's (if taken), then the third one's.
    std::vector<int32_t> want;
    for (uint32_t f = 0; f < m; ++f) want.push_back(sample_of(0, f) << 8);
    for (uint32_t f = 0; f < middle; ++f) want.push_back(sample_of(0, 1000 + f) << 8);
    for (uint32_t f = 0; f < m; ++f) want.push_back(sample_of(0, m + f) << 8);
    for (size_t f = 0; f < want.size(); ++f) ASSERT_EQ(buffers[0][f], want[f]) << f;
    EXPECT_EQ(buffers[0][want.size()], 0x5A5A5A5A);
  }
}

// ---- DBC ---------------------------------------------------------------------------------------

TEST_F(ReceiveEngineTest, TheFirstPacketIsNotCheckedAndAOneBlockGapCountsOnce) {
  auto stream = listen_stream(48000, 2, 1);
  HandList l(*stream, 5);
  l.put(0, {.cycle = 1, .dbc = 100, .syt = 0x1000, .blocks = 8});
  l.put(1, {.cycle = 2, .dbc = 108, .blocks = 0});
  l.put(2, {.cycle = 3, .dbc = 108, .syt = 0x2000, .blocks = 8});
  l.put(3, {.cycle = 4, .dbc = 117, .syt = 0x3000, .blocks = 8});  // one block missing
  l.put(4, {.cycle = 5, .dbc = 125, .syt = 0x4000, .blocks = 8});
  take(*stream, l);
  EXPECT_EQ(counters().receive_dbc_discontinuities, 1u);
  EXPECT_EQ(stream->expected_dbc, 133);
  EXPECT_EQ(stream->dropped, 0u);
}

// Packets lost on the way leave a DBC gap of whole packets: their frames come in as silence, so
// that the client's position keeps time with the stream and what follows lands where it belongs.
// Where the DBC cannot count (part of a packet, more than eight, a sender that went quiet or
// started over) the SYTs around the gap measure it: a sender that only miscounted fills nothing.
TEST_F(ReceiveEngineTest, FramesAGapTookComeInAsSilence) {
  auto stream = listen_stream(48000, 1);
  const uint32_t m = stream->frames_per_packet;  // 8
  struct Case {
    const char* name;
    uint32_t dbc;       // of the packet after the gap
    uint32_t skipped;   // frames the sender did not send
    bool empty_first;   // a restarted sender's first packet is empty
    uint32_t filled;
  };
  const Case cases[] = {
      {"one packet", 2 * m, m, false, m},
      {"three packets", 4 * m, 3 * m, false, 3 * m},
      {"eight packets", 9 * m, 8 * m, false, 8 * m},
      {"one block, no frame lost", m + 1, 0, false, 0},
      {"a packet and a block, no frame lost", 2 * m + 1, 0, false, 0},
      {"nine packets", 10 * m, 9 * m, false, 9 * m},
      {"a sender started over after a quiet", 0, 243, true, 243},
  };
  // Packet n's SYT names its first frame at 48 kHz (512 ticks a frame); it arrives a cycle early.
  const auto syt_tick = [](uint32_t frame) { return 97 * 3072 + frame * 512; };
  const auto arrival = [](uint32_t tick) { return tick / 3072 - 1; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stream->expected_dbc = kExpectedDbcNone;
    stream->receive_timeline = {};
    auto& buffers = asio_client(*stream, 0, 512);
    const uint32_t t0 = syt_tick(0);
    const uint32_t t1 = syt_tick(m + c.skipped);
    HandList l(*stream, c.empty_first ? 3 : 2);
    ULONG i = 0;
    l.put(i++, {.cycle = arrival(t0), .dbc = 0, .syt = fmt::ticks_to_syt(int32_t(t0)), .blocks = m,
                .first_frame = 0});
    if (c.empty_first) l.put(i++, {.cycle = arrival(t1) - 1, .dbc = uint8_t(c.dbc), .blocks = 0});
    l.put(i++, {.cycle = arrival(t1), .dbc = uint8_t(c.dbc), .syt = fmt::ticks_to_syt(int32_t(t1)),
                .blocks = m, .first_frame = 500});
    take(*stream, l);
    EXPECT_EQ(stream->asio_position[0], 2 * m + c.filled);
    std::vector<int32_t> want;
    for (uint32_t f = 0; f < m; ++f) want.push_back(sample_of(0, f) << 8);
    want.insert(want.end(), c.filled, 0);
    for (uint32_t f = 0; f < m; ++f) want.push_back(sample_of(0, 500 + f) << 8);
    for (size_t f = 0; f < want.size(); ++f) ASSERT_EQ(buffers[0][f], want[f]) << f;
    EXPECT_EQ(buffers[0][want.size()], 0x5A5A5A5A);
  }
}

// ---- history -----------------------------------------------------------------------------------

TEST_F(ReceiveEngineTest, UntimedPacketsDoNotAdvanceTheHistory) {
  auto stream = listen_stream(48000, 2);
  make_master(*stream);
  HandList l(*stream, 4);
  l.put(0, {.cycle = 1, .dbc = 0, .syt = 0x1100, .blocks = 8});
  l.put(1, {.cycle = 2, .dbc = 8, .blocks = 0});
  l.put(2, {.cycle = 3, .dbc = 8, .blocks = 0});
  l.put(3, {.cycle = 4, .dbc = 8, .syt = 0x2100, .blocks = 8});
  take(*stream, l);
  EXPECT_EQ(history->history_write, 2);
  EXPECT_EQ(syts[0], 0x1100);
  EXPECT_EQ(syts[1], 0x2100);
  EXPECT_EQ(blocks[1], 8u);  // the untimed packets' counts were overwritten
  EXPECT_EQ(sys().syt_stats.last_distance, 3072u);

  // A stream that is not the master's records nothing.
  auto other = listen_stream(48000, 2, 0, 1);
  HandList o(*other, 1);
  o.put(0, {.cycle = 5, .dbc = 0, .syt = 0x3100, .blocks = 8});
  take(*other, o);
  EXPECT_EQ(history->history_write, 2);
}

// A master that sends one SYT over and over is replayed an interval apart, and measures nothing:
// the statistics keep the last distance it really showed.
TEST_F(ReceiveEngineTest, TheFirstFillQueuesTheTalkRestartOnceAndARepeatedSytIsAnIntervalOn) {
  auto stream = listen_stream(48000, 2);
  make_master(*stream);
  uint32_t cycle = 0;
  uint8_t dbc = 0;
  auto feed = [&](uint32_t timed, uint16_t syt_step) {
    uint16_t syt = 0x0400;
    for (uint32_t done = 0; done < timed;) {
      const ULONG n = std::min<uint32_t>(14, timed - done);
      HandList part(*stream, n);
      for (ULONG i = 0; i < n; ++i, ++cycle, dbc = uint8_t(dbc + 8)) {
        syt = uint16_t(syt + syt_step);
        part.put(i, {.cycle = cycle, .dbc = dbc, .syt = syt, .blocks = 8});
      }
      take(*stream, part);
      done += n;
    }
  };
  feed(1599, 0x1000);
  EXPECT_EQ(sys().history_full, 0);
  EXPECT_EQ(sys().talk_restarts_queued, 0);
  feed(1, 0x1000);
  EXPECT_EQ(sys().history_full, 1);
  EXPECT_EQ(sys().talk_restarts_queued, 1);
  EXPECT_EQ(history->history_write, 0);
  run_ms(5);  // the talk restart runs (and finds the reconfiguring byte set)
  feed(1600, 0);  // a second wrap, every SYT 0x0400
  EXPECT_EQ(sys().talk_restarts_queued, 1);
  // The first feed's distances were a cycle, and two from 0xF400 to 0x1400 (its second call).
  EXPECT_EQ(sys().syt_stats.last_distance, 6144u);
  for (const ULONG d : sys().syt_stats.distances) EXPECT_TRUE(d == 3072 || d == 6144) << d;
  for (ULONG i = 0; i < kStreamHistory; ++i)
    ASSERT_EQ(fmt::syt_to_ticks(syts[i]), (1024 + i * 4096) % 49152) << i;
  EXPECT_EQ(counters().receive_dbc_discontinuities, 0u);
}

// Packets the master lost (a DBC gap of whole packets) get history entries of their own, their
// SYTs spaced between the neighbours', else the talk streams, which replay one entry per packet,
// would send an SYT interval less than the master for good.
TEST_F(ReceiveEngineTest, PacketsTheMasterLostGetHistoryEntriesTimedBetweenTheirNeighbours) {
  auto stream = listen_stream(48000, 2);
  make_master(*stream);
  struct Case {
    const char* name;
    uint8_t first_expected_dbc;  // kExpectedDbcNone: nothing received yet
    std::vector<Packet> packets;
    std::vector<uint16_t> want;  // the history's SYTs from entry 0
    uint32_t last_distance;
  };
  const Case cases[] = {
      {"two lost before a timed packet", uint8_t(kExpectedDbcNone),
       {{.cycle = 1, .dbc = 0, .syt = 0x1000, .blocks = 8},
        {.cycle = 5, .dbc = 24, .syt = 0x5000, .blocks = 8}},
       {0x1000, 0x2400, 0x3800, 0x5000}, 4096},
      {"one lost before an untimed packet", uint8_t(kExpectedDbcNone),
       {{.cycle = 1, .dbc = 0, .syt = 0x1000, .blocks = 8},
        {.cycle = 2, .dbc = 8, .syt = 0x2400, .blocks = 8},
        {.cycle = 4, .dbc = 24, .blocks = 0},
        {.cycle = 5, .dbc = 24, .syt = 0x5000, .blocks = 8}},
       {0x1000, 0x2400, 0x3800, 0x5000}, 4096},
      {"two lost before the first entry", 8,
       {{.cycle = 4, .dbc = 24, .syt = 0x3800, .blocks = 8}},
       {0x1000, 0x2400, 0x3800}, 4096},
      {"a jump of part of a packet fills nothing", uint8_t(kExpectedDbcNone),
       {{.cycle = 1, .dbc = 0, .syt = 0x1000, .blocks = 8},
        {.cycle = 3, .dbc = 12, .syt = 0x3800, .blocks = 8}},
       {0x1000, 0x3800}, 8192},
      // A repeated SYT measures no distance: as a full circle it would time the lost packet's
      // entry on the repeated one's, a duplicate the talk streams send too soon (a window fault,
      // and every talk stream placed anew under a running ASIO session).
      {"a repeated SYT, then one lost before an untimed packet", uint8_t(kExpectedDbcNone),
       {{.cycle = 1, .dbc = 0, .syt = 0x1000, .blocks = 8},
        {.cycle = 2, .dbc = 8, .syt = 0x2400, .blocks = 8},
        {.cycle = 3, .dbc = 16, .syt = 0x2400, .blocks = 8},
        {.cycle = 5, .dbc = 32, .blocks = 0},
        {.cycle = 6, .dbc = 32, .syt = 0x6400, .blocks = 8}},
       {0x1000, 0x2400, 0x3800, 0x5000, 0x6400}, 4096},
      {"the same SYT three times", uint8_t(kExpectedDbcNone),
       {{.cycle = 1, .dbc = 0, .syt = 0x1000, .blocks = 8},
        {.cycle = 2, .dbc = 8, .syt = 0x2400, .blocks = 8},
        {.cycle = 3, .dbc = 16, .syt = 0x2400, .blocks = 8},
        {.cycle = 4, .dbc = 24, .syt = 0x2400, .blocks = 8},
        {.cycle = 5, .dbc = 32, .syt = 0x6400, .blocks = 8}},
       {0x1000, 0x2400, 0x3800, 0x5000, 0x6400}, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_rate(48000);
    stream->expected_dbc = c.first_expected_dbc;
    history->history_write = -1;
    shared_store(sys().history_full, 0);
    std::fill(syts.begin(), syts.end(), 0);
    std::fill(blocks.begin(), blocks.end(), 0);
    HandList l(*stream, ULONG(c.packets.size()));
    for (size_t i = 0; i < c.packets.size(); ++i) l.put(ULONG(i), c.packets[i]);
    take(*stream, l);
    ASSERT_EQ(history->history_write, LONG(c.want.size()));
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(syts[i], c.want[i]) << i;
      EXPECT_EQ(blocks[i], 8u) << i;
    }
    // A filled gap is one interval again in the statistics, not several.
    EXPECT_EQ(sys().syt_stats.last_distance, c.last_distance);
    for (const ULONG d : sys().syt_stats.distances)
      EXPECT_TRUE(d == 0 || d == c.last_distance) << d;
  }
}

// ---- ASIO --------------------------------------------------------------------------------------

TEST_F(ReceiveEngineTest, AsioInputsAreLeftJustifiedAndZeroedAfterAMissedAcknowledgement) {
  auto stream = listen_stream(48000, 2);
  sys().engine.listen_streams = 1;
  auto& buffers = asio_client(*stream, 2, 16);  // halves of 8 frames: one packet each
  ASIO_CLIENT& asio = sys().asio[2];
  asio.words->switch_count = 5;
  asio.words->ack_count = 4;  // the last switch is not handled

  HandList l(*stream, 3);
  l.put(0, {.cycle = 1, .dbc = 0, .syt = 0x1000, .blocks = 8, .first_frame = 0});
  l.put(1, {.cycle = 2, .dbc = 8, .syt = 0x2000, .blocks = 8, .first_frame = 8});
  l.put(2, {.cycle = 3, .dbc = 16, .syt = 0x3000, .blocks = 8, .first_frame = 16});
  take(*stream, l);
  // Frames 0-7 went in before the boundary; the miss there zeroes 8-15; the next boundary (still
  // not acknowledged) zeroes 0-7 again.
  for (uint32_t f = 0; f < 8; ++f) {
    EXPECT_EQ(buffers[1][8 + f], 0) << f;
    EXPECT_EQ(buffers[1][f], 0) << f;
  }
  EXPECT_EQ(counters().asio_acks_missed, 3u);
  EXPECT_EQ(asio.words->switch_count, 5u);  // no switch signalled while not acknowledged
  EXPECT_EQ(asio.words->sample_position, 24u);
  EXPECT_EQ(asio.words->current_half, 1u);
  EXPECT_EQ(stream->asio_acknowledged[2], 0);

  // The client catches up, and then handles each switch in time.
  for (uint32_t frame = 24; frame < 40; frame += 8) {
    asio.words->ack_count = asio.words->switch_count;
    HandList m(*stream, 1);
    m.put(0, {.cycle = frame, .dbc = uint8_t(frame), .syt = 0x4000, .blocks = 8,
              .first_frame = frame});
    take(*stream, m);
  }
  // Frames 24-31 land in the second half (zeros: acknowledged only at its end), 32-39 in the
  // first, left-justified.
  for (uint32_t f = 0; f < 8; ++f) {
    EXPECT_EQ(buffers[0][8 + f], 0) << f;
    EXPECT_EQ(buffers[0][f], sample_of(0, 32 + f) << 8) << f;
    EXPECT_EQ(buffers[1][f], sample_of(1, 32 + f) << 8) << f;
  }
  EXPECT_LT(buffers[1][1], 0);
  EXPECT_EQ(asio.words->switch_count, 7u);
  EXPECT_EQ(counters().asio_acks_missed, 3u);
}

TEST_F(ReceiveEngineTest, At192kHzEachPacketMovesTheClientBy32Frames) {
  use_rate(192000);
  auto stream = listen_stream(192000, 3, 1);
  auto& buffers = asio_client(*stream, 0, 1024);
  HandList l(*stream, 14);
  for (ULONG i = 0; i < 14; ++i)
    l.put(i, {.cycle = i, .dbc = uint8_t(16 * i), .syt = uint16_t(i << 12), .blocks = 16,
              .first_frame = 32 * i});
  take(*stream, l);
  EXPECT_EQ(stream->asio_position[0], 14u * 32);
  for (uint32_t f = 0; f < 14 * 32; ++f)
    for (uint32_t c = 0; c < 3; ++c) ASSERT_EQ(buffers[c][f], sample_of(c, f) << 8) << c << " " << f;
  EXPECT_EQ(buffers[0][14 * 32], 0x5A5A5A5A);
}

// A client started at cycle count 1000 is aligned by the first SYT after it; an SYT that the
// device withheld for seconds leaves the position where it was (in range) instead of moving it
// before the buffer.
TEST_F(ReceiveEngineTest, TheStartCycleAlignsTheClientOnlyOnATimelySyt) {
  auto stream = listen_stream(48000, 2);
  sys().engine.listen_streams = 1;
  for (const uint32_t late : {2u, 40000u}) {
    SCOPED_TRACE(late);
    auto& buffers = asio_client(*stream, 1, 64);
    stream->asio_running[1] = 0;  // started: not yet seen
    stream->asio_start_marker[1] = -1;
    sys().asio[1].start_cycle = 1000;
    HandList l(*stream, 3);
    l.put(0, {.cycle = 999, .dbc = 0, .blocks = 0});
    l.put(1, {.cycle = 1000, .dbc = 0, .blocks = 0});  // the start cycle: armed
    l.put(2, {.cycle = 1000 + late, .dbc = 0, .syt = uint16_t(((1000 + late + 1) & 0xF) << 12),
              .blocks = 8});
    take(*stream, l);
    EXPECT_EQ(stream->asio_running[1], 1);
    EXPECT_EQ(stream->asio_start_marker[1], 0);
    const ULONG position = stream->asio_position[1];
    EXPECT_LT(position, 64u);
    if (late == 2) {
      // 3 cycles = 9216 ticks after the start cycle's beginning: 18 frames, then 8 written.
      EXPECT_EQ(position, 18u + 8u);
      EXPECT_EQ(buffers[0][18], sample_of(0, 0) << 8);
    } else {
      EXPECT_EQ(position, 8u);
      EXPECT_EQ(buffers[0][0], sample_of(0, 0) << 8);
    }
    sys().asio[1] = ASIO_CLIENT{};
    stream->asio_running[1] = 0;
  }
}

// A master packet that repeats the last SYT carries the frames of the next interval: its entry
// is timed there, else the replay would skip it as already due and send an interval less.
TEST_F(ReceiveEngineTest, ARepeatedSytOfTheMasterIsTimedAnIntervalOn) {
  auto stream = listen_stream(48000, 2);
  make_master(*stream);
  HandList l(*stream, 3);
  l.put(0, {.cycle = 1, .dbc = 0, .syt = 0x1000, .blocks = 8});
  l.put(1, {.cycle = 2, .dbc = 8, .syt = 0x1000, .blocks = 8});
  l.put(2, {.cycle = 4, .dbc = 16, .syt = 0x3800, .blocks = 8});
  take(*stream, l);
  ASSERT_EQ(history->history_write, 3);
  EXPECT_EQ(syts[0], 0x1000);
  EXPECT_EQ(syts[1], 0x2400);  // 4096 ticks on
  EXPECT_EQ(syts[2], 0x3800);
}

// The start cycle's own packet lost (or never sent): the first packet after it starts the client
// and its SYT puts the position where it would have been. Past the span an SYT aligns over (32
// cycles) the stream waits for the cycle count to come round, as before.
TEST_F(ReceiveEngineTest, AClientWhoseStartCyclePacketWasLostStartsOnTheNextOne) {
  auto stream = listen_stream(48000, 2);
  sys().engine.listen_streams = 1;
  struct Case {
    const char* name;
    uint32_t first_after;  // cycles from the start to the first packet at or after it
    bool started;
    uint32_t position;
  };
  const Case cases[] = {
      // SYT at the start of the next cycle: 2 cycles = 6144 ticks = 12 frames, then 8 written.
      {"the next cycle", 1, true, 12 + 8},
      {"five cycles on", 5, true, 36 + 8},
      {"30 cycles on", 30, true, (31 * 6 + 8) % 64},
      {"32 cycles on", 32, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio_client(*stream, 1, 64);
    stream->asio_running[1] = 0;  // started: not yet seen
    stream->asio_start_marker[1] = -1;
    stream->asio_position[1] = 0;
    sys().asio[1].start_cycle = 1000;
    const uint32_t cycle = (1000 + c.first_after) % 64000;
    HandList l(*stream, 2);
    l.put(0, {.cycle = 999, .dbc = 0, .blocks = 0});
    l.put(1, {.cycle = cycle, .dbc = 0, .syt = uint16_t(((cycle + 1) & 0xF) << 12), .blocks = 8});
    take(*stream, l);
    EXPECT_EQ(stream->asio_running[1], c.started ? 1 : 0);
    EXPECT_EQ(stream->asio_position[1], c.position);
    sys().asio[1] = ASIO_CLIENT{};
    stream->asio_running[1] = 0;
  }
}

// ---- MIDI --------------------------------------------------------------------------------------

struct MidiCall {
  PVOID context;
  ULONG byte;
};
std::vector<MidiCall>* g_midi = nullptr;
void midi_input(PVOID context, ULONG byte, ULONG, ULONG) {
  g_midi->push_back({context, byte});
}

// The MIDI-in node of slot 4: entry 0 has ports 0-1, entry 1 (the stream's) ports 2-5.
class ReceiveMidiTest : public ReceiveEngineTest {
 protected:
  void SetUp() override {
    ReceiveEngineTest::SetUp();
    g_midi = &calls;
    child.type = kChildTypeMidi;
    child.kind = kChildMidiIn;
    child.device_slot = 4;
    child.input_present = 1;
    child.port_count = 6;
    for (ULONG p = 0; p < 6; ++p) {
      child.ports[p] = {p < 2 ? 0u : 1u, p, 0x100 + p};
      child.input_context[p] = reinterpret_cast<PVOID>(ULONG_PTR(0x100 + p));
      child.port_enabled[p] = 1;
    }
    child.midi_input = &midi_input;
    driver().children().insert_tail(child);
  }
  void TearDown() override {
    driver().children().remove(child);
    g_midi = nullptr;
    ReceiveEngineTest::TearDown();
  }
  // One packet whose block 0 carries slot `slot` with quadlet `q`.
  std::vector<MidiCall> deliver(IsochStream& stream, ULONG slot, uint32_t q) {
    calls.clear();
    HandList l(stream, 1);
    l.put(0, {.cycle = 7, .dbc = uint8_t(slot), .syt = 0x1000, .blocks = 8, .midi = {q}});
    stream.expected_dbc = kExpectedDbcNone;
    take(stream, l);
    return calls;
  }
  CHILD_EXTENSION child{};
  std::vector<MidiCall> calls;
};

TEST_F(ReceiveMidiTest, AByteGoesToItsEnabledPortOnly) {
  auto stream = listen_stream(48000, 2, 4, 4, 1);
  auto got = deliver(*stream, 3, 0x81900000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].context, reinterpret_cast<PVOID>(ULONG_PTR(0x105)));
  EXPECT_EQ(got[0].byte, 0x90u);

  child.port_enabled[5] = 0;
  EXPECT_TRUE(deliver(*stream, 3, 0x81900000).empty());
  child.port_enabled[5] = 1;
  EXPECT_TRUE(deliver(*stream, 3, 0x80000000).empty());
  EXPECT_TRUE(deliver(*stream, 3, 0x82904000).empty());
  // Slot 3 lies past the node's table when it lists only ports 2-4 for the stream.
  child.port_count = 5;
  EXPECT_TRUE(deliver(*stream, 3, 0x81900000).empty());
  child.port_count = 6;
  // A stream of 2 ports ignores slots 2 and up.
  auto narrow = listen_stream(48000, 2, 2, 4, 1);
  EXPECT_TRUE(deliver(*narrow, 3, 0x81900000).empty());
  EXPECT_EQ(deliver(*narrow, 1, 0x81900000).size(), 1u);
  // A node marked removed gets nothing.
  child.removed = 1;
  EXPECT_TRUE(deliver(*stream, 3, 0x81900000).empty());
  EXPECT_EQ(sys().midi_input_calls, 0);
}

TEST_F(ReceiveMidiTest, Above96kHzEachWireBlockCarriesOneSlot) {
  use_rate(192000);
  auto stream = listen_stream(192000, 2, 4, 4, 1);
  calls.clear();
  HandList l(*stream, 1);
  l.put(0, {.cycle = 7, .dbc = 0, .syt = 0x1000, .blocks = 16,
            .midi = {0x81010000, 0x81020000, 0x81030000, 0x81040000, 0x81050000}});
  take(*stream, l);
  // Blocks 0-3 carry slots 0-3 (ports 2-5); block 4 is slot 4, past the stream's 4 ports.
  ASSERT_EQ(calls.size(), 4u);
  for (ULONG i = 0; i < 4; ++i) {
    EXPECT_EQ(calls[i].byte, i + 1);
    EXPECT_EQ(calls[i].context, reinterpret_cast<PVOID>(ULONG_PTR(0x102 + i)));
  }
}

}  // namespace
}  // namespace orvane::testing
