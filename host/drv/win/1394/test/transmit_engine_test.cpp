// The transmit engine through the real stream objects on a simulated bus: the fill the start
// makes, the cycle check, the replay of a history filled by hand (steady streaming, the window
// fault and the resync of every stream, two devices in step), the ASIO clients as sources and the
// AC-3 routes. The simulated devices check every packet the host sends.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Engines.h"
#include "IsochStreams.h"
#include "IsochTransfer.h"
#include "TransmitSources.h"
#include "TransmitTiming.h"
#include "driver_fixture.h"
#include "kova/byte_order.h"
#include "kova/registers.h"
#include "orvane/format/format.h"

namespace orvane::testing {
namespace {

namespace fmt = orvane::format;

struct Rate {
  ULONG hz;
  ULONG index;
  ULONG syt_ticks;  // ticks between two master SYTs
  ULONG capacity;   // a ring of whole 16-cycle turns: the replay wraps without a jump
};
constexpr Rate k48k{48000, 2, 4096, 1596};
constexpr Rate k32k{32000, 0, 6144, 1600};

class TransmitTest : public DriverTest {
 protected:
  TransmitTest() : DriverTest({"tamberlo", "varnisk"}) {}

  void SetUp() override {
    services.arrival_override = [this](PDEVICE_OBJECT target) {
      targets.push_back(target);
      return STATUS_SUCCESS;
    };
    install();
    ASSERT_FALSE(targets.empty());
    SystemObject& s = sys();
    s.talk_lists = 3;
    s.engine.block_factor = 2;
    s.packets_per_talk_descriptor = 6;
    s.listen_lists = 3;
    s.listen_packets_per_list = 14;
    s.device_count = 2;
    prepared_work_init(s.restart_work, count_restart, &restarts);
    use_rate(k48k);
  }

  void TearDown() override {
    SystemObject& s = sys();
    isoch_streams_stop_all(s);
    isoch_streams_destroy_all(s);
    s.device_count = 0;
    s.reconfiguring = 0;
    for (DEVICE_RECORD& r : s.devices) r = DEVICE_RECORD{};
  }

  static void count_restart(PVOID context) { ++*static_cast<std::atomic<int>*>(context); }

  void use_rate(const Rate& rate) {
    rate_ = rate;
    sys().sample_rate_hz = rate.hz;
    for (ULONG slot = 0; slot < 2; ++slot) set_up_record(slot, machine.device(slot));
  }

  void set_up_record(ULONG slot, sim::KovaDevice& device) {
    DEVICE_RECORD& r = sys().devices[slot];
    r.target = targets[0];
    r.state = kDeviceStateActive;
    r.host_caps[0] = 1;
    r.host_caps[1] = 1;
    r.host_node = UCHAR(machine.bus().topology().local_node_id & 0x3F);
    const KOVA_SECTIONS sections = device.sections();
    const uint32_t offset = sections.rx_offset;
    const uint32_t count = device.peek(kova::section_bytes(offset));
    const uint32_t size = device.peek(kova::section_bytes(offset) + 4);
    for (uint32_t e = 0; e < count && e < 4; ++e) {
      const uint32_t at = kova::stream_entry_bytes(offset, size, e);
      r.rx_entries[e].audio_channels = device.peek(at + offsetof(KOVA_RX_ENTRY, audio_channels));
      r.rx_entries[e].midi_ports = device.peek(at + offsetof(KOVA_RX_ENTRY, midi_ports));
    }
    r.rx_count = count;
  }

  // Talk stream `index` to RX entry 0 of the device in `slot`, which listens at the rate.
  IsochStream* talk(ULONG slot, ULONG index) {
    EXPECT_EQ(isoch_stream_create(sys(), slot, 0, index, kStreamTalk), STATUS_SUCCESS);
    IsochStream* s = isoch_stream_at(sys(), index, kStreamTalk);
    sim::KovaDevice& device = machine.device(slot);
    const KOVA_SECTIONS sections = device.sections();
    const uint32_t size = device.peek(kova::section_bytes(sections.rx_offset) + 4);
    device.poke(kova::stream_entry_bytes(sections.rx_offset, size, 0), s->channel);
    device.poke(device.global_byte(kKovaGlobalClockSelect), kova::clock_select(12, rate_.index));
    device.poke(device.global_byte(kKovaGlobalStreamEnable), 1);
    return s;
  }

  ULONG start_cycle_in(uint32_t cycles) {
    const uint64_t count = machine.bus().current_cycle() + cycles;
    return uint32_t(count / 8000 % 128) << 25 | uint32_t(count % 8000) << 12;
  }

  // The master's history as the receive engine leaves it: one timed entry per SYT interval,
  // evenly spaced, full.
  void fill_history(IsochStream& master) {
    const ULONG frames = fmt::syt_interval(rate_.hz);
    master.history_capacity = rate_.capacity;
    for (ULONG i = 0; i < rate_.capacity; ++i) {
      master.history_syts[i] = fmt::ticks_to_syt(int32_t(uint64_t(i) * rate_.syt_ticks % 0xC000));
      master.history_blocks[i] = frames;
    }
    shared_store(master.history_write, 0);
    shared_store(sys().history_full, 1);
  }

  void start_all(ULONG streams) {
    const ULONG start = start_cycle_in(32);
    for (ULONG i = 0; i < streams; ++i)
      ASSERT_EQ(isoch_stream_start(sys(), i, kStreamTalk, start), STATUS_SUCCESS);
  }

  sim::KovaReceiveCounters received(ULONG slot) {
    return machine.device(slot).isoch().receive_counters(0);
  }
  const BUS_COUNTERS& counters() { return sys().engine.counters; }

  std::vector<PDEVICE_OBJECT> targets;
  std::atomic<int> restarts{0};
  Rate rate_ = k48k;
};

fmt::TALK_PACKET_HEADER header(const IsochList& list, ULONG pair, ULONG packet) {
  fmt::TALK_PACKET_HEADER h;
  std::memcpy(&h, list.buffers[2 * pair] + 12 * packet, sizeof h);
  return h;
}

// ---- the start's fill and the cycle check ------------------------------------------------------

TEST_F(TransmitTest, TheStartFillSendsEmptyPacketsAndArmsNothing) {
  IsochStream* s = talk(1, 0);
  start_all(1);
  // Before the bus sent anything: every packet empty and untimed, every data descriptor empty
  // (the bus takes that; untimed silence would be a fault at the device), nothing armed.
  for (ULONG l = 0; l < s->list_count; ++l) {
    for (ULONG p = 0; p < s->pairs_per_list; ++p) {
      EXPECT_EQ(s->lists[l].descriptors[2 * p + 1].ulLength, 0u);
      for (ULONG r = 0; r < s->packets_per_descriptor; ++r) {
        const fmt::TALK_PACKET_HEADER h = header(s->lists[l], p, r);
        EXPECT_EQ(h.header_bytes, 8);
        EXPECT_EQ(h.payload_bytes, 0);
        EXPECT_EQ(fmt::cip_syt(h.cip), fmt::kSytNone);
        EXPECT_EQ(h.cip.dbc, 0);
      }
    }
  }
  EXPECT_EQ(s->cycle_check_armed, 0);
  EXPECT_EQ(s->resync, 1);
  EXPECT_EQ(s->history_read, -1);
  // Without a history every packet stays empty, and the device finds nothing wrong.
  run_ms(50);
  const sim::KovaReceiveCounters k = received(1);
  EXPECT_GE(k.packets, 350u);
  EXPECT_EQ(k.data_packets, 0u);
  EXPECT_EQ(k.faults(), 0u);
  EXPECT_EQ(s->cycle_check_armed, 1);
  EXPECT_EQ(counters().transmit_cycle_skips, 0u);
  EXPECT_EQ(restarts, 0);
}

TEST_F(TransmitTest, ASkippedCycleOrALostListQueuesOneRestart) {
  IsochStream* s = talk(1, 0);
  start_all(1);
  run_ms(30);
  EXPECT_EQ(counters().transmit_cycle_skips, 0u);
  machine.bus().skip_talk_cycles(s->channel, 1);
  run_ms(30);
  EXPECT_EQ(counters().transmit_cycle_skips, 1u);
  EXPECT_EQ(restarts, 1);
  // A list lost shortens the ring the timing counts on: the same restart (the gap it leaves
  // is a skip as well, queued in the same pass).
  machine.bus().fail_lists(s->channel, 1, STATUS_DEVICE_DATA_ERROR);
  run_ms(30);
  EXPECT_EQ(restarts, 2);
  EXPECT_EQ(counters().transmit_cycle_skips, 2u);
  // With a reconfiguration queued already, nothing more is queued.
  shared_store(sys().reconfigure_pending, 1);
  machine.bus().skip_talk_cycles(s->channel, 1);
  run_ms(30);
  EXPECT_EQ(counters().transmit_cycle_skips, 3u);
  EXPECT_EQ(restarts, 2);
  shared_store(sys().reconfigure_pending, 0);
}

// ---- replaying the history ---------------------------------------------------------------------

class TransmitRateTest : public TransmitTest, public ::testing::WithParamInterface<Rate> {};

// Two devices on two talk streams started on one cycle: stream 0 places itself on the history
// and the other follows from its reference. Later every stream resyncs (stream 0's second
// alignment) and they stay in step: the same SYTs and samples on the same cycles, and neither
// device finds a fault.
TEST_P(TransmitRateTest, TwoDevicesStayInStepThroughASecondAlignment) {
  use_rate(GetParam());
  IsochStream* first = talk(1, 0);
  IsochStream* second = talk(0, 1);
  fill_history(*first);
  start_all(2);
  run_ms(300);
  EXPECT_EQ(shared_load(sys().aligned), 1);
  {
    KIRQL irql;
    KeAcquireSpinLock(&sys().resync_lock, &irql);
    shared_store(sys().aligned, 0);
    talk_streams_resync_locked(sys());
    KeReleaseSpinLock(&sys().resync_lock, irql);
  }
  run_ms(700);
  EXPECT_EQ(shared_load(sys().aligned), 1);
  EXPECT_EQ(first->history_read, second->history_read);
  for (ULONG l = 0; l < first->list_count; ++l)
    for (ULONG r = 0; r < first->packets_per_descriptor; ++r)
      EXPECT_EQ(fmt::cip_syt(header(first->lists[l], 0, r).cip),
                fmt::cip_syt(header(second->lists[l], 0, r).cip))
          << "list " << l << " packet " << r;
  for (ULONG slot : {0u, 1u}) {
    SCOPED_TRACE(slot);
    const sim::KovaReceiveCounters k = received(slot);
    // Data from the first completions on: about 1 s of one SYT interval's packets.
    const double per_second = double(GetParam().hz) / fmt::syt_interval(GetParam().hz);
    EXPECT_GT(double(k.data_packets), 0.9 * per_second);
    EXPECT_LT(double(k.data_packets), 1.01 * per_second);
    EXPECT_EQ(k.faults(), 0u);
    EXPECT_EQ(k.syt_late_errors + k.rate_errors + k.dbc_errors, 0u);
  }
  EXPECT_EQ(counters().transmit_cycle_skips, 0u);
  EXPECT_EQ(counters().syt_out_of_window, 0u);
}

INSTANTIATE_TEST_SUITE_P(Rates, TransmitRateTest, ::testing::Values(k48k, k32k),
                         [](const auto& param) { return std::to_string(param.param.hz); });

// ---- one list by hand ---------------------------------------------------------------------------

// Two created streams, placed on a history by hand, and one list of stream 0 refilled as if it
// completed on cycle 3: its first packet goes out on cycle 3 - 6 + 1 + 18 = 16 (S = 0).
class TransmitListTest : public TransmitTest {
 protected:
  void SetUp() override {
    TransmitTest::SetUp();
    first = talk(1, 0);
    second = talk(0, 1);
    first->history_capacity = rate_.capacity;
    for (ULONG i = 0; i < rate_.capacity; ++i) {
      first->history_syts[i] = fmt::ticks_to_syt(23000);  // ahead of every packet here: empty
      first->history_blocks[i] = 8;
    }
    shared_store(first->history_write, 800);
    shared_store(sys().history_full, 1);
    shared_store(sys().aligned, 1);
    for (IsochStream* s : {first, second}) {
      s->resync = 0;
      s->history_read = 0;
    }
  }

  void refill(IsochStream& s, ULONG list = 0) {
    IsochList& l = s.lists[list];
    l.descriptors[2 * s.pairs_per_list - 1].CycleTime = cycle_time_from(fmt::make_cycle_time(0, 3, 0));
    transmit_list(sys(), s, l);
  }
  const uint8_t* payload(IsochStream& s, ULONG list = 0) { return s.lists[list].buffers[1]; }

  IsochStream* first = nullptr;
  IsochStream* second = nullptr;
};

TEST_F(TransmitListTest, TheWindowDecidesEachPacketAndAFaultResyncsEveryStream) {
  struct Case {
    int32_t ticks;  // of history entry 0, after the cycle start of the list's first packet
    USHORT syt;     // sent in that packet
    ULONG payload;  // its bytes
    ULONG faults;
  };
  const ULONG block = first->dbs * 4;
  const Case cases[] = {
      {6144, 0x2000, 8 * block, 0},       // two cycles on: the last tick the window takes
      {6145, fmt::kSytNone, 0, 0},        // one tick more: empty, the entry waits
      {2047, 0x07FF, 8 * block, 1},       // sent, but counted, and every stream resyncs
      {0xC000 - 3072, fmt::kSytNone, 0, 0},  // already due: skipped, never sent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ticks);
    shared_store(sys().engine.counters.syt_out_of_window, 0);
    shared_store(sys().aligned, 1);
    shared_store(sys().syt_offset, 0);
    first->resync = second->resync = 0;
    first->history_read = 0;
    first->history_syts[0] = fmt::ticks_to_syt(c.ticks);
    const uint8_t dbc = first->cip_template.dbc;
    refill(*first);
    const fmt::TALK_PACKET_HEADER h = header(first->lists[0], 0, 0);
    EXPECT_EQ(fmt::cip_syt(h.cip), c.syt);
    EXPECT_EQ(h.payload_bytes, c.payload);
    EXPECT_EQ(counters().syt_out_of_window, c.faults);
    // A fault makes every stream find its place again (stream 0 at once, in this list).
    EXPECT_EQ(second->resync, c.faults ? 1 : 0);
    // The descriptor announces what its packets carry, and the DBC moves on by their blocks.
    ULONG bytes = 0;
    for (ULONG r = 0; r < first->packets_per_descriptor; ++r) {
      const fmt::TALK_PACKET_HEADER x = header(first->lists[0], 0, r);
      EXPECT_EQ(x.cip.dbc, uint8_t(dbc + bytes / block));
      bytes += x.payload_bytes;
    }
    EXPECT_EQ(first->lists[0].descriptors[1].ulLength, bytes);
    EXPECT_EQ(first->cip_template.dbc, uint8_t(dbc + bytes / block));
  }
}

TEST_F(TransmitListTest, AsioClientsAreSummedClampedClearedAndStepped) {
  constexpr ULONG kFrames = 16;  // double buffer: one packet fills a half
  std::vector<int32_t> buffers[2][2];
  ASIO_SHARED_WORDS words[2] = {};
  for (ULONG k = 0; k < 2; ++k) {
    ASIO_CLIENT& c = sys().asio[k];
    c.words = &words[k];
    c.double_buffer_frames = kFrames;
    c.buffer_frames = kFrames / 2;
    c.running = 1;
    c.period_divider = 1;
    first->asio_running[k] = 1;
    first->asio_acknowledged[k] = 1;
    for (ULONG ch = 0; ch < 2; ++ch) {
      buffers[k][ch].assign(kFrames, ch == 0 ? 0x7FFFFF00 : int32_t(0x00100000u << k));
      first->asio_channels[k][ch] = buffers[k][ch].data();
    }
  }
  words[1].ack_count = 7;  // client 1 never acknowledges its switch
  sys().engine.talk_streams = 1;
  auto quadlet = [&](ULONG frame, ULONG channel) {
    return kova::load_be32(payload(*first) + (frame * first->dbs + channel) * 4);
  };
  // First half: both clients summed (channel 0 clamped), read samples cleared.
  first->history_syts[0] = fmt::ticks_to_syt(4000);
  refill(*first);
  ASSERT_EQ(header(first->lists[0], 0, 0).payload_bytes, 8 * first->dbs * 4);
  for (ULONG f = 0; f < 8; ++f) {
    EXPECT_EQ(quadlet(f, 0), 0x407FFFFFu);
    EXPECT_EQ(quadlet(f, 1), 0x40003000u);
    for (ULONG c = 2; c < first->audio_channels; ++c) EXPECT_EQ(quadlet(f, c), fmt::kAm824Silence);
  }
  for (ULONG k = 0; k < 2; ++k)
    for (ULONG f = 0; f < kFrames; ++f) EXPECT_EQ(buffers[k][0][f], f < 8 ? 0 : 0x7FFFFF00);
  EXPECT_EQ(first->asio_position[0], 8u);
  // The half boundary: client 0 switched; client 1 missed, so its samples are not used.
  EXPECT_EQ(words[0].switch_count, 1u);
  EXPECT_EQ(words[0].current_half, 1u);
  EXPECT_EQ(words[0].sample_position, kFrames / 2);
  EXPECT_EQ(words[1].switch_count, 0u);
  EXPECT_EQ(words[1].current_half, 1u);  // its half and position still move
  EXPECT_EQ(counters().asio_acks_missed, 1u);
  EXPECT_EQ(first->asio_acknowledged[1], 0);
  // Second half, from the next list.
  first->history_syts[1] = fmt::ticks_to_syt(4000);
  refill(*first, 1);
  for (ULONG f = 0; f < 8; ++f) {
    EXPECT_EQ(kova::load_be32(payload(*first, 1) + (f * first->dbs + 1) * 4), 0x40001000u);
    EXPECT_EQ(buffers[1][1][8 + f], 0x00200000) << "not read, not cleared";
    EXPECT_EQ(buffers[0][1][8 + f], 0);
  }
  EXPECT_EQ(first->asio_position[0], 0u);
  EXPECT_EQ(words[0].switch_count, 1u);  // client 0 has not acknowledged its first switch
  EXPECT_EQ(counters().asio_acks_missed, 3u);
  for (ULONG k = 0; k < 2; ++k) sys().asio[k] = ASIO_CLIENT{};
}

TEST(TransmitSources, Ac3RoutesTakeClientChannelsInTurn) {
  struct Case {
    ULONG mask, stream_channels, client_channels;
    std::vector<std::pair<ULONG, ULONG>> routes;  // (stream channel, client channel)
  };
  const Case cases[] = {
      {0b1010, 8, 2, {{1, 0}, {3, 1}}},
      {0b0111, 8, 1, {{0, 0}, {1, 0}, {2, 0}}},  // mono: every channel the same frame
      {0b1111, 8, 3, {{0, 0}, {1, 1}, {2, 2}, {3, 0}}},
      {0b1100, 3, 2, {{2, 0}}},  // channels past the stream are left out
      {0b0011, 8, 0, {}},        // no client channels: nothing
  };
  for (const Case& c : cases) {
    engine::Ac3Route routes[32];
    const ULONG n = ac3_routes_build(c.mask, c.stream_channels, c.client_channels, routes, 32);
    ASSERT_EQ(n, c.routes.size());
    for (ULONG i = 0; i < n; ++i) {
      EXPECT_EQ(routes[i].channel, c.routes[i].first);
      EXPECT_EQ(routes[i].source, c.routes[i].second);
    }
  }
}

}  // namespace
}  // namespace orvane::testing
