// Isochronous stream objects on a simulated bus: their shape, creation and its failures, start on
// a cycle, the completion path with the reconfiguring byte and the completion count, stop,
// destroy, and the watchdog. The device records are set up by hand; the engines are a test double.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "IsochStreams.h"
#include "IsochTransfer.h"
#include "driver_fixture.h"
#include "ieee1394/emu/BusDriver.h"
#include "kova/registers.h"
#include "orvane/format/format.h"

namespace orvane::testing {
namespace {

namespace fmt = orvane::format;

// What the engine double saw, and how it behaves.
struct EngineLog {
  std::atomic<int> talk_fills{0};
  std::atomic<int> listen_takes{0};
  std::atomic<int> talk_failures{0};
  std::atomic<int> watchdogs{0};
  // A listen list waits inside the engine until `release` (quiesce test).
  std::atomic<bool> hold{false};
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::atomic<int> sequence{0};
  std::atomic<int> left_at{0};
  uint32_t first_stamp = 0;  // the stamp of the first packet of the first listen list
};
EngineLog* g_log = nullptr;  // tests run one at a time

// CIP-only packets from the stream's template: what the transmit engine sends before the
// timing history fills.
void fill_silent(SystemObject&, IsochStream& s, IsochList& list) {
  ++g_log->talk_fills;
  for (ULONG p = 0; p < list.count / 2; ++p) {
    for (ULONG r = 0; r < s.packets_per_descriptor; ++r) {
      const fmt::TALK_PACKET_HEADER h =
          fmt::talk_packet_header(s.cip_template, s.cip_template.dbc, fmt::kSytNone, 0);
      std::memcpy(list.buffers[2 * p] + 12 * r, &h, sizeof h);
    }
    list.descriptors[2 * p + 1].ulLength = 0;
  }
}

void take_listen(SystemObject&, IsochStream&, IsochList& list) {
  if (g_log->listen_takes++ == 0) std::memcpy(&g_log->first_stamp, list.buffers[0], 4);
  if (!g_log->hold) return;
  g_log->inside = true;
  while (!g_log->release) std::this_thread::yield();
  g_log->left_at = ++g_log->sequence;
  g_log->hold = false;
}

void talk_failed(SystemObject&, IsochStream&) {
  ++g_log->talk_failures;
}
void watchdog(SystemObject&, IsochStream&) {
  ++g_log->watchdogs;
}

const IsochEngine kEngine = {fill_silent, take_listen, talk_failed, watchdog};

class IsochStreamTest : public DriverTest {
 protected:
  explicit IsochStreamTest(bool concurrent_threads = false)
      : DriverTest({"tamberlo", "varnisk"}, {}, concurrent_threads) {
    g_log = &log;
  }
  ~IsochStreamTest() override { g_log = nullptr; }

  void SetUp() override {
    services.arrival_override = [this](PDEVICE_OBJECT target) {
      targets.push_back(target);
      return STATUS_SUCCESS;
    };
    install();
    ASSERT_FALSE(targets.empty());
    SystemObject& s = sys();
    s.sample_rate_hz = 48000;
    s.talk_lists = 3;
    s.engine.block_factor = 2;
    s.packets_per_talk_descriptor = 6;
    s.listen_lists = 3;
    s.listen_packets_per_list = 14;
    s.isoch_engine = &kEngine;
    for (ULONG slot = 0; slot < 2; ++slot) set_up_record(slot, machine.device(slot));
  }

  void TearDown() override {
    SystemObject& s = sys();
    isoch_streams_stop_all(s);
    isoch_streams_destroy_all(s);
    EXPECT_EQ(s.completions_running, 0);
    for (IsochStream* stream : s.streams) EXPECT_EQ(stream, nullptr);
    s.reconfiguring = 0;
    s.isoch_engine = nullptr;
    for (DEVICE_RECORD& r : s.devices) r = DEVICE_RECORD{};
  }

  // A device record as discovery leaves it, with the widths of the simulated device's entries.
  void set_up_record(ULONG slot, sim::KovaDevice& device) {
    DEVICE_RECORD& r = sys().devices[slot];
    r.target = targets[0];
    r.state = kDeviceStateActive;
    r.host_caps[0] = 1;
    r.host_caps[1] = 1;
    r.host_node = UCHAR(machine.bus().topology().local_node_id & 0x3F);
    const KOVA_SECTIONS sections = device.sections();
    for (bool tx : {true, false}) {
      const uint32_t offset = tx ? sections.tx_offset : sections.rx_offset;
      const uint32_t count = device.peek(kova::section_bytes(offset));
      const uint32_t size = device.peek(kova::section_bytes(offset) + 4);
      for (uint32_t e = 0; e < count && e < 4; ++e) {
        const uint32_t at = kova::stream_entry_bytes(offset, size, e);
        if (tx) {
          r.tx_entries[e].audio_channels =
              device.peek(at + offsetof(KOVA_TX_ENTRY, audio_channels));
          r.tx_entries[e].midi_ports = device.peek(at + offsetof(KOVA_TX_ENTRY, midi_ports));
        } else {
          r.rx_entries[e].audio_channels =
              device.peek(at + offsetof(KOVA_RX_ENTRY, audio_channels));
          r.rx_entries[e].midi_ports = device.peek(at + offsetof(KOVA_RX_ENTRY, midi_ports));
        }
      }
      (tx ? r.tx_count : r.rx_count) = count;
    }
  }

  // Points the simulated device's entry at the stream's channel and lets it stream.
  void device_streams(sim::KovaDevice& device, bool tx, ULONG entry, ULONG channel) {
    const KOVA_SECTIONS s = device.sections();
    const uint32_t offset = tx ? s.tx_offset : s.rx_offset;
    const uint32_t size = device.peek(kova::section_bytes(offset) + 4);
    device.poke(kova::stream_entry_bytes(offset, size, entry), channel);
    device.poke(device.global_byte(kKovaGlobalStreamEnable), 1);
  }

  ULONG start_cycle_in(uint32_t cycles) {
    const uint64_t count = machine.bus().current_cycle() + cycles;
    return uint32_t(count / 8000 % 128) << 25 | uint32_t(count % 8000) << 12;
  }

  std::map<std::string, kern::PoolTagUsage> usage() {
    return machine.kernel().pool().usage_by_tag();
  }
  static bool same(const std::map<std::string, kern::PoolTagUsage>& a,
                   const std::map<std::string, kern::PoolTagUsage>& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [tag, u] : a)
      if (!b.count(tag) || b.at(tag).blocks != u.blocks || b.at(tag).bytes != u.bytes) return false;
    return true;
  }
  // Nothing of the bus's resource manager is held: the whole budget and every channel are free.
  bool bus_idle() {
    uint32_t left = 0;
    if (!machine.bus().allocate_bandwidth(4915, &left)) return false;
    machine.bus().free_bandwidth(4915);
    uint32_t channel = 0;
    uint64_t available = 0;
    int free = 0;
    while (machine.bus().allocate_channel(ieee1394::kIsochAnyChannel, &channel, &available)) ++free;
    for (uint32_t c = 0; c < 64; ++c) machine.bus().free_channel(c);
    return free == 64;
  }

  EngineLog log;
  std::vector<PDEVICE_OBJECT> targets;
};

// The machine's threads run at once: an engine still inside a completion overlaps a quiesce.
class IsochStreamRaceTest : public IsochStreamTest {
 protected:
  IsochStreamRaceTest() : IsochStreamTest(true) {}
};

// ---- shape -------------------------------------------------------------------------------------

TEST(IsochStreamShape, PacketsPerDescriptorKeepEveryPacketOffThePageBoundary) {
  EXPECT_EQ(talk_packets_per_descriptor(48000, 8, 1), 6u);
  EXPECT_EQ(talk_packets_per_descriptor(192000, 16, 1), 2u);
  for (uint32_t hz : kVESK_KOVA_RATE_HZ)
    for (ULONG n = 1; n <= 17; ++n)
      for (ULONG ports = 0; ports <= 8; ++ports) {
        SCOPED_TRACE(::testing::Message() << hz << " Hz, " << n << " + " << ports);
        const fmt::StreamFormat f = fmt::stream_format(hz, n, ports != 0);
        const ULONG k = talk_packets_per_descriptor(hz, n, ports);
        const ULONG offset = (4096 % f.full_payload_bytes) & ~3u;
        ASSERT_GE(k, 1u);
        EXPECT_LE(offset + k * f.full_payload_bytes, 8192u);
        for (ULONG j = 0; j < k; ++j) {
          const ULONG begin = offset + j * f.full_payload_bytes;
          EXPECT_FALSE(begin < 4096 && begin + f.full_payload_bytes > 4096) << j;
        }
      }
}

TEST_F(IsochStreamTest, StreamsTakeTheirShapeFromEntryAndRate) {
  SystemObject& s = sys();
  // Tamberlo's RX entry 0: 8 channels and MIDI.
  ASSERT_EQ(s.devices[0].rx_entries[0].audio_channels, 8u);
  ASSERT_NE(s.devices[0].rx_entries[0].midi_ports, 0u);
  s.talk_lists = 4;  // operation mode 1
  s.engine.block_factor = 6;
  ASSERT_EQ(isoch_stream_create(s, 0, 0, 0, kStreamTalk), STATUS_SUCCESS);
  const IsochStream& t = *isoch_stream_at(s, 0, kStreamTalk);
  EXPECT_EQ(t.payload_bytes, 288u);
  EXPECT_EQ(t.bandwidth_bytes, 308u);
  EXPECT_EQ(t.max_packet_bytes, 324u);
  EXPECT_EQ(t.data_offset, 64u);
  EXPECT_EQ(t.list_count * t.pairs_per_list * t.packets_per_descriptor, 72u);  // A
  EXPECT_EQ(t.pairs_per_list * t.packets_per_descriptor, 18u);                 // P
  EXPECT_EQ(t.cip_template.dbs, 9);
  EXPECT_EQ(t.cip_template.fdf, 2);
  EXPECT_LT(t.channel, 64u);

  // 192 kHz, a 16-channel entry with MIDI (set up by hand): double blocks.
  s.sample_rate_hz = 192000;
  s.packets_per_talk_descriptor = 2;
  s.devices[1].rx_entries[0].audio_channels = 16;
  s.devices[1].rx_entries[0].midi_ports = 1;
  ASSERT_EQ(isoch_stream_create(s, 1, 0, 1, kStreamTalk), STATUS_SUCCESS);
  const IsochStream& h = *isoch_stream_at(s, 1, kStreamTalk);
  EXPECT_EQ(h.payload_bytes, 2112u);
  EXPECT_EQ(h.data_offset, 1984u);
  EXPECT_EQ(h.dbs, 33u);
  EXPECT_NE(h.channel, t.channel);
}

TEST_F(IsochStreamTest, CreationRefusesWhatItCannotCarryAndSkipsInactiveSlots) {
  SystemObject& s = sys();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"18 channels", [&] { s.devices[0].rx_entries[0].audio_channels = 18; },
       STATUS_INVALID_PARAMETER},
      {"no channels", [&] { s.devices[0].rx_entries[0].audio_channels = 0; },
       STATUS_INVALID_PARAMETER},
      {"9 MIDI ports", [&] { s.devices[0].rx_entries[0].midi_ports = 9; },
       STATUS_INVALID_PARAMETER},
      {"no such entry", [&] { s.devices[0].rx_count = 0; }, STATUS_INVALID_PARAMETER},
      {"no start on cycle", [&] { s.devices[0].host_caps[1] = 0; }, STATUS_NOT_SUPPORTED},
      {"no rate", [&] { s.sample_rate_hz = 0; }, STATUS_INVALID_PARAMETER},
      {"k too big", [&] { s.packets_per_talk_descriptor = 40; }, STATUS_INVALID_PARAMETER},
      {"slot disabled", [&] { s.devices[0].state = kDeviceStateDisabled; }, STATUS_SUCCESS},
      {"slot empty", [&] { s.devices[0].target = nullptr; }, STATUS_SUCCESS},
  };
  const auto before = usage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DEVICE_RECORD saved = s.devices[0];
    const ULONG rate = s.sample_rate_hz, k = s.packets_per_talk_descriptor;
    c.arrange();
    EXPECT_EQ(isoch_stream_create(s, 0, 0, 0, kStreamTalk), c.status);
    EXPECT_EQ(isoch_stream_at(s, 0, kStreamTalk), nullptr);
    s.devices[0] = saved;
    s.sample_rate_hz = rate;
    s.packets_per_talk_descriptor = k;
  }
  EXPECT_TRUE(same(before, usage()));
  EXPECT_TRUE(bus_idle());
}

TEST_F(IsochStreamTest, AFailureAtAnyStepOfCreationLeavesNothingBehind) {
  SystemObject& s = sys();
  const auto before = usage();
  // Each pool allocation in turn fails, until creation needs none that fails.
  int failures = 0;
  for (uint64_t n = 1;; ++n) {
    machine.kernel().pool().fail_nth_allocation(n);
    const NTSTATUS status = isoch_stream_create(s, 0, 0, 0, kStreamListen);
    machine.kernel().pool().clear_faults();
    if (NT_SUCCESS(status)) break;
    ++failures;
    SCOPED_TRACE(::testing::Message() << "allocation " << n);
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(isoch_stream_at(s, 0, kStreamListen), nullptr);
    EXPECT_TRUE(same(before, usage()));
    EXPECT_TRUE(bus_idle());
    ASSERT_LT(n, 500u);
  }
  EXPECT_GT(failures, 40);  // the object, the bus's records, buffers, MDLs, lists, rings
  EXPECT_EQ(isoch_stream_destroy(s, 0, kStreamListen), STATUS_SUCCESS);
  EXPECT_TRUE(same(before, usage()));

  // Each bus request in turn is refused.
  for (ULONG function : {REQUEST_ISOCH_ALLOCATE_BANDWIDTH, REQUEST_ISOCH_ALLOCATE_CHANNEL,
                         REQUEST_ISOCH_ALLOCATE_RESOURCES, REQUEST_ISOCH_ATTACH_BUFFERS}) {
    SCOPED_TRACE(function);
    machine.bus().function_faults().fail(0, function, 1, STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(isoch_stream_create(s, 0, 0, 0, kStreamTalk), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(isoch_stream_at(s, 0, kStreamTalk), nullptr);
    EXPECT_TRUE(same(before, usage()));
    EXPECT_TRUE(bus_idle());
  }
  // Bandwidth runs out on the bus.
  machine.bus().set_bandwidth_budget(100);
  EXPECT_EQ(isoch_stream_create(s, 0, 0, 0, kStreamTalk), STATUS_INSUFFICIENT_RESOURCES);
  machine.bus().set_bandwidth_budget(4915);
  EXPECT_TRUE(same(before, usage()));
}

// ---- running -----------------------------------------------------------------------------------

TEST_F(IsochStreamTest, AListenStreamReceivesFromItsStartCycleOn) {
  SystemObject& s = sys();
  ASSERT_EQ(isoch_stream_create(s, 0, 0, 0, kStreamListen), STATUS_SUCCESS);
  device_streams(machine.device(0), true, 0, isoch_stream_at(s, 0, kStreamListen)->channel);
  const ULONG start = start_cycle_in(200);
  ASSERT_EQ(isoch_stream_start(s, 0, kStreamListen, start), STATUS_SUCCESS);
  EXPECT_TRUE(isoch_streams_running(s));
  EXPECT_EQ(isoch_stream_start(s, 0, kStreamListen, start), STATUS_UNSUCCESSFUL);
  run_ms(100);
  EXPECT_EQ(log.first_stamp, fmt::cycle_time_packed(start).raw);
  // 800 cycles, some 600 of them after the start: 43 lists of 14, every one attached again.
  EXPECT_GE(log.listen_takes, 40);
  EXPECT_LE(log.listen_takes, 45);
  EXPECT_EQ(log.watchdogs, 0);
  EXPECT_EQ(isoch_stream_stop(s, 0, kStreamListen), STATUS_SUCCESS);
  EXPECT_FALSE(isoch_streams_running(s));
  const int taken = log.listen_takes;
  run_ms(20);
  EXPECT_EQ(log.listen_takes, taken);
  EXPECT_EQ(log.watchdogs, 0);  // stopping cancelled it
}

TEST_F(IsochStreamTest, ATalkStreamsPacketsReachTheDevice) {
  SystemObject& s = sys();
  ASSERT_EQ(isoch_stream_create(s, 1, 0, 0, kStreamTalk), STATUS_SUCCESS);
  device_streams(machine.device(1), false, 0, isoch_stream_at(s, 0, kStreamTalk)->channel);
  ASSERT_EQ(isoch_stream_start(s, 0, kStreamTalk, start_cycle_in(16)), STATUS_SUCCESS);
  EXPECT_EQ(log.talk_fills, 3);  // every list once before the bus saw it
  run_ms(30);
  const sim::KovaReceiveCounters k = machine.device(1).isoch().receive_counters(0);
  EXPECT_GE(k.packets, 200u);
  EXPECT_EQ(k.faults(), 0u);
  EXPECT_GE(log.talk_fills, 3 + 30);
}

// A bus driver that leaves TALK, LISTEN, STOP, ATTACH and DETACH pending and completes them later
// from a DPC: every IRP and IRB lives until its completion, each step at PASSIVE_LEVEL returns the
// final answer, and the lists attached again from completions keep the stream going.
TEST_F(IsochStreamTest, RequestsTheBusDriverCompletesLaterKeepTheirBlocksUntilDone) {
  SystemObject& s = sys();
  ASSERT_TRUE(ieee1394::set_isoch_request_delay(machine.kernel(), 10'000));  // 1 ms
  for (const ULONG kind : {kStreamTalk, kStreamListen}) {
    SCOPED_TRACE(kind == kStreamTalk ? "talk" : "listen");
    const ULONG slot = kind == kStreamTalk ? 1 : 0;
    ASSERT_EQ(isoch_stream_create(s, slot, 0, 0, kind), STATUS_SUCCESS);
    device_streams(machine.device(slot), kind == kStreamListen, 0,
                   isoch_stream_at(s, 0, kind)->channel);
    ASSERT_EQ(isoch_stream_start(s, 0, kind, start_cycle_in(80)), STATUS_SUCCESS);
    run_ms(60);
    if (kind == kStreamTalk) {
      const sim::KovaReceiveCounters k = machine.device(1).isoch().receive_counters(0);
      EXPECT_GE(k.packets, 300u);
      EXPECT_EQ(k.faults(), 0u);
      EXPECT_GE(log.talk_fills, 3 + 40);
      EXPECT_EQ(log.talk_failures, 0);
    } else {
      EXPECT_GE(log.listen_takes, 20);
    }
    EXPECT_EQ(log.watchdogs, 0);
    EXPECT_EQ(isoch_stream_stop(s, 0, kind), STATUS_SUCCESS);
    EXPECT_EQ(isoch_stream_destroy(s, 0, kind), STATUS_SUCCESS);
    EXPECT_EQ(isoch_stream_at(s, 0, kind), nullptr);
  }
  ASSERT_TRUE(ieee1394::set_isoch_request_delay(machine.kernel(), 0));
}

TEST_F(IsochStreamTest, StartAndStopReportTheBusDriversAnswer) {
  SystemObject& s = sys();
  ASSERT_EQ(isoch_stream_create(s, 0, 0, 0, kStreamTalk), STATUS_SUCCESS);
  // Stopping a stream that never started sends nothing: the armed fault stays unused.
  machine.bus().function_faults().fail(0, REQUEST_ISOCH_STOP, 1, STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(isoch_stream_stop(s, 0, kStreamTalk), STATUS_SUCCESS);
  EXPECT_EQ(machine.bus().function_faults().failed(), 0u);
  machine.bus().function_faults().clear();
  // A refused TALK leaves the stream unstarted.
  machine.bus().function_faults().fail(0, REQUEST_ISOCH_TALK, 1, STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(isoch_stream_start(s, 0, kStreamTalk, start_cycle_in(16)), STATUS_DEVICE_DATA_ERROR);
  EXPECT_FALSE(isoch_streams_running(s));
  ASSERT_EQ(isoch_stream_start(s, 0, kStreamTalk, start_cycle_in(16)), STATUS_SUCCESS);
  // A refused STOP leaves it started; destroy passes a started stream by.
  machine.bus().function_faults().fail(0, REQUEST_ISOCH_STOP, 1, STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(isoch_stream_stop(s, 0, kStreamTalk), STATUS_DEVICE_DATA_ERROR);
  EXPECT_TRUE(isoch_streams_running(s));
  EXPECT_EQ(isoch_stream_destroy(s, 0, kStreamTalk), STATUS_SUCCESS);
  EXPECT_NE(isoch_stream_at(s, 0, kStreamTalk), nullptr);
  EXPECT_EQ(isoch_stream_stop(s, 0, kStreamTalk), STATUS_SUCCESS);
}

TEST_F(IsochStreamTest, FailedListsAreNotAttachedAgainAndTheTalkRingIsReported) {
  SystemObject& s = sys();
  ASSERT_EQ(isoch_stream_create(s, 0, 0, 0, kStreamTalk), STATUS_SUCCESS);
  const ULONG channel = isoch_stream_at(s, 0, kStreamTalk)->channel;
  machine.bus().fail_lists(channel, 1, STATUS_DEVICE_DATA_ERROR);
  ASSERT_EQ(isoch_stream_start(s, 0, kStreamTalk, start_cycle_in(16)), STATUS_SUCCESS);
  run_ms(20);
  EXPECT_EQ(log.talk_failures, 1);
  // Two lists of three go on; each completion refills one.
  const int fills = log.talk_fills;
  run_ms(10);
  EXPECT_NEAR(log.talk_fills - fills, 80 / 6, 2);
}

TEST_F(IsochStreamTest, TheReconfiguringByteTurnsCompletionsIntoNothing) {
  SystemObject& s = sys();
  ASSERT_EQ(isoch_stream_create(s, 0, 0, 0, kStreamListen), STATUS_SUCCESS);
  device_streams(machine.device(0), true, 0, isoch_stream_at(s, 0, kStreamListen)->channel);
  ASSERT_EQ(isoch_stream_start(s, 0, kStreamListen, start_cycle_in(16)), STATUS_SUCCESS);
  run_ms(10);
  ASSERT_GT(log.listen_takes, 0);
  // The byte set the way every stop path sets it: a completion under way finishes first.
  isoch_streams_quiesce(s);
  const int taken = log.listen_takes;
  run_ms(20);
  EXPECT_EQ(log.listen_takes, taken);  // not taken, not attached again: the ring runs dry
}

TEST_F(IsochStreamRaceTest, QuiesceWaitsForACompletionInsideAnEngine) {
  SystemObject& s = sys();
  ASSERT_EQ(isoch_stream_create(s, 0, 0, 0, kStreamListen), STATUS_SUCCESS);
  device_streams(machine.device(0), true, 0, isoch_stream_at(s, 0, kStreamListen)->channel);
  log.hold = true;
  ASSERT_EQ(isoch_stream_start(s, 0, kStreamListen, start_cycle_in(16)), STATUS_SUCCESS);
  // Machine time stands still while the DPC holds the engine: step the bus instead of waiting,
  // and watch in host time.
  machine.bus().step_cycles(16 + 14);
  while (!log.inside) std::this_thread::yield();
  EXPECT_EQ(s.completions_running, 1);
  std::atomic<int> done_at{0};
  std::thread quiesce([&] {
    kern::ThreadScope scope(machine.kernel(), "quiesce");
    isoch_streams_quiesce(s);
    done_at = ++log.sequence;
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  while (done_at == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  log.release = true;
  while (done_at == 0) run_ms(1);  // a platform wait: machine time moves for the quiesce's polls
  quiesce.join();
  EXPECT_LT(log.left_at, done_at);
  EXPECT_EQ(s.completions_running, 0);
}

// Stop and destroy while completions run and the watchdog is due: nothing runs on the freed
// stream (ASan watches), and no expiry comes after it is gone.
TEST_F(IsochStreamRaceTest, DestroyOutlivesNeitherACompletionNorADueWatchdog) {
  SystemObject& s = sys();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    s.reconfiguring = 0;
    ASSERT_EQ(isoch_stream_create(s, 0, 0, 0, kStreamListen), STATUS_SUCCESS);
    IsochStream* stream = isoch_stream_at(s, 0, kStreamListen);
    device_streams(machine.device(0), true, 0, stream->channel);
    ASSERT_EQ(isoch_stream_start(s, 0, kStreamListen, start_cycle_in(16)), STATUS_SUCCESS);
    const int taken = log.listen_takes;
    while (log.listen_takes < taken + 3) run_ms(1);
    LARGE_INTEGER due;
    due.QuadPart = -(round + 1) * 1000;  // 0.1 ms and on: due as the teardown begins
    KeSetTimer(&stream->watchdog, due, &stream->watchdog_dpc);
    std::atomic<bool> done{false};
    std::thread teardown([&] {
      kern::ThreadScope scope(machine.kernel(), "teardown");
      isoch_streams_stop_all(s);
      isoch_streams_destroy_all(s);
      done = true;
    });
    while (!done) run_ms(1);
    teardown.join();
    EXPECT_EQ(isoch_stream_at(s, 0, kStreamListen), nullptr);
    const int watchdogs = log.watchdogs;
    const ULONG counted = s.engine.counters.watchdog_expiries;
    run_ms(1000);
    EXPECT_EQ(log.watchdogs, watchdogs);
    EXPECT_EQ(s.engine.counters.watchdog_expiries, counted);
  }
}

TEST_F(IsochStreamTest, ASilentStreamIsWatched) {
  SystemObject& s = sys();
  ASSERT_EQ(isoch_stream_create(s, 0, 0, 0, kStreamListen), STATUS_SUCCESS);
  // Nobody talks on its channel.
  ASSERT_EQ(isoch_stream_start(s, 0, kStreamListen, start_cycle_in(16)), STATUS_SUCCESS);
  run_ms(600);
  EXPECT_EQ(log.watchdogs, 1);
  EXPECT_EQ(s.engine.counters.watchdog_expiries, 1u);
}

TEST_F(IsochStreamTest, FindReusesTheFirstFreeEntryAndStopAllDestroyAllEmptyTheTables) {
  SystemObject& s = sys();
  ASSERT_EQ(isoch_stream_create(s, 0, 0, 0, kStreamTalk), STATUS_SUCCESS);
  ASSERT_EQ(isoch_stream_create(s, 1, 0, 1, kStreamTalk), STATUS_SUCCESS);
  ASSERT_EQ(isoch_stream_create(s, 1, 1, 2, kStreamTalk), STATUS_SUCCESS);
  ASSERT_EQ(isoch_stream_create(s, 1, 0, 0, kStreamListen), STATUS_SUCCESS);
  EXPECT_EQ(isoch_stream_create(s, 1, 1, 2, kStreamTalk), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(isoch_stream_find(s, 1, 1, kStreamTalk), 2u);
  EXPECT_EQ(isoch_stream_destroy(s, 1, kStreamTalk), STATUS_SUCCESS);
  EXPECT_EQ(isoch_stream_find(s, 1, 1, kStreamTalk), 1u);  // the hole comes first
  // A full table has no room.
  std::vector<IsochStream> fake(kStreams);
  IsochStream* saved[kStreams];
  std::copy(s.talk(), s.talk() + kStreams, saved);
  for (ULONG i = 0; i < kStreams; ++i) {
    fake[i].slot = 4;
    s.talk()[i] = &fake[i];
  }
  EXPECT_EQ(isoch_stream_find(s, 0, 3, kStreamTalk), kStreamNone);
  std::copy(saved, saved + kStreams, s.talk());

  const ULONG start = start_cycle_in(32);
  for (ULONG i : {0u, 2u}) ASSERT_EQ(isoch_stream_start(s, i, kStreamTalk, start), STATUS_SUCCESS);
  ASSERT_EQ(isoch_stream_start(s, 0, kStreamListen, start), STATUS_SUCCESS);
  run_ms(10);
  // A failing stop is passed over; the others stop, and the first failing slot comes back.
  machine.bus().function_faults().fail(0, REQUEST_ISOCH_STOP, 1, STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(isoch_streams_stop_all(s), 0u);
  EXPECT_EQ(s.reconfiguring, 1);
  EXPECT_EQ(s.completions_running, 0);
  EXPECT_TRUE(isoch_stream_at(s, 0, kStreamTalk)->started);
  EXPECT_FALSE(isoch_stream_at(s, 2, kStreamTalk)->started);
  EXPECT_EQ(isoch_streams_stop_all(s), kDevices);
  EXPECT_EQ(isoch_streams_destroy_all(s), kDevices);
  for (IsochStream* stream : s.streams) EXPECT_EQ(stream, nullptr);
  EXPECT_TRUE(bus_idle());
}

}  // namespace
}  // namespace orvane::testing
