// The stream watchdog in the whole driver: a stream that stalls is noticed and the configuration
// rebuilt once, the conditions under which an expiry queues nothing, a device that never sends,
// and a rebuild that is no stall.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "Engines.h"
#include "IsochStreamInternal.h"
#include "IsochStreams.h"
#include "driver_fixture.h"
#include "kernel/emu/Kernel.h"
#include "kernel/emu/Pool.h"
#include "sim/KovaIsoch.h"

namespace orvane::testing {
namespace {

class StreamWatchdogTest : public DriverTest {
 protected:
  // Tamberlo: one listen stream (slot 0 when it arrives first); quel: two.
  StreamWatchdogTest() : DriverTest({"tamberlo", "quel"}) {}

  // Installed, every stream started and the talk side running.
  void streaming() {
    install();
    run_ms(6000);
    settle();
    ASSERT_EQ(sys().transmit_started, 1);
    ASSERT_EQ(expiries(), 0u);
  }
  ULONG expiries() { return sys().engine.counters.watchdog_expiries; }
  sim::KovaIsoch& isoch_in_slot(ULONG slot) {
    for (FirewireDevice* fdo : fdos())
      if (fdo->slot() == slot) return device_of(fdo).isoch();
    ADD_FAILURE() << "no device in slot " << slot;
    return device_of(fdos()[0]).isoch();
  }
  ULONG listen_streams_of(ULONG slot) {
    ULONG n = 0;
    for (ULONG k = 0; k < kStreams; ++k)
      if (const IsochStream* s = sys().listen()[k]; s != nullptr && s->slot == slot) ++n;
    return n;
  }
  // Every stream started, every listen stream receiving, every talk stream sending.
  void expect_all_running() {
    SystemObject& s = sys();
    ULONG streams = 0;
    for (IsochStream* stream : s.streams) {
      if (stream == nullptr) continue;
      ++streams;
      EXPECT_TRUE(stream->started) << stream->kind << " " << stream->slot;
      EXPECT_GT(stream->packets, 0u) << stream->kind << " " << stream->slot;
    }
    EXPECT_GE(streams, 6u);  // 3 listen + 3 talk
    EXPECT_EQ(s.transmit_started, 1);
  }
  std::map<std::string, kern::PoolTagUsage> usage() {
    return machine.kernel().pool().usage_by_tag();
  }
};

// Devices stop sending for 0.6 s: their listen streams expire, and however many do, one
// restart runs, one rebuild follows, the clients hear once that the interface is not ready, and
// afterwards everything streams again.
TEST_F(StreamWatchdogTest, AStallIsNoticedAndRebuiltOnce) {
  struct Case {
    const char* name;
    std::vector<ULONG> slots;  // devices that fall silent
  };
  const Case cases[] = {{"one listen stream", {0}}, {"every listen stream", {0, 1}}};
  streaming();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemObject& s = sys();
    services.clear();
    const ULONG before = expiries();
    const ULONG passes = s.passes_completed;
    const LONG restarts = s.restarts_run;
    const LONG talk_restarts = s.talk_restarts_run;
    ULONG stalled = 0;
    for (ULONG slot : c.slots) {
      stalled += listen_streams_of(slot);
      isoch_in_slot(slot).stop_transmitting(8000 * 6 / 10);
    }
    run_ms(1500);
    settle();
    run_ms(6000);
    settle();
    EXPECT_GE(expiries() - before, 1u);
    EXPECT_LE(expiries() - before, stalled);
    EXPECT_EQ(s.restarts_run - restarts, 1);
    EXPECT_EQ(s.passes_completed - passes, 1u);
    EXPECT_EQ(count("reconfigure"), 1u);
    EXPECT_EQ(count("ready_clear"), 1u);
    EXPECT_EQ(s.talk_restarts_run - talk_restarts, 1);
    expect_all_running();
    for (FirewireDevice* fdo : fdos())
      for (uint32_t e = 0; e < 4; ++e)
        EXPECT_EQ(device_of(fdo).isoch().receive_faults_since_start(e), 0u) << e;
  }
}

// The expiry itself, at DISPATCH_LEVEL: counted always, a restart queued only when a device is
// present, no surprise removal is being handled and no rebuild is queued; queued without
// allocating (the pool fails the next allocation).
TEST_F(StreamWatchdogTest, AnExpiryQueuesTheRestartOnlyWhenARebuildCanHelp) {
  struct Case {
    const char* name;
    ULONG SystemObject::*field;
    ULONG value;
    bool queued;
  };
  const Case cases[] = {
      {"no device", &SystemObject::device_count, 0, false},
      {"surprise removal under way", &SystemObject::surprise_removals, 1, false},
      {"rebuild queued", &SystemObject::reconfigure_pending, 1, false},
      {"nothing in the way", nullptr, 0, true},
  };
  streaming();
  SystemObject& s = sys();
  IsochStream* stream = s.listen()[0];
  ASSERT_NE(stream, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ULONG before = expiries();
    const ULONG passes = s.passes_completed;
    ULONG saved = 0;
    if (c.field != nullptr) saved = std::exchange(s.*c.field, c.value);
    machine.kernel().pool().fail_nth_allocation(1);
    const uint64_t dispatch_allocations = machine.kernel().pool().dispatch_allocation_count();
    {
      const KIRQL old = KeRaiseIrqlToDpcLevel();
      stream_watchdog_dpc(nullptr, stream, nullptr, nullptr);
      KeLowerIrql(old);
    }
    EXPECT_EQ(machine.kernel().pool().dispatch_allocation_count(), dispatch_allocations);
    machine.kernel().pool().clear_faults();
    EXPECT_EQ(expiries(), before + 1);
    EXPECT_EQ(!prepared_work_idle(s.restart_work), c.queued);
    if (c.field != nullptr) s.*c.field = saved;
    settle();
    run_ms(6000);
    settle();
    EXPECT_EQ(s.passes_completed - passes, c.queued ? 1u : 0u);
    stream = s.listen()[0];
    ASSERT_NE(stream, nullptr);
  }
}

// A rebuild in steady state (a bus reset) stops every stream for a while: no watchdog counts it.
// Neither does a talk restart, whose streams start two seconds ahead.
TEST_F(StreamWatchdogTest, ARebuildAndATalkRestartAreNoStall) {
  streaming();
  SystemObject& s = sys();
  const ULONG passes = s.passes_completed;
  const LONG talk_restarts = s.talk_restarts_run;
  machine.bus_reset();
  run_ms(1000);
  settle();
  run_ms(8000);
  settle();
  EXPECT_GE(s.passes_completed, passes + 1);
  EXPECT_EQ(s.talk_restarts_run, talk_restarts + LONG(s.passes_completed - passes));
  EXPECT_EQ(expiries(), 0u);
  EXPECT_EQ(s.restarts_run, 0);
  expect_all_running();
}

// A device that never sends: its listen stream expires half a second after its start cycle, not
// before, and the system keeps trying at the pace of a rebuild, without using more pool.
TEST_F(StreamWatchdogTest, ADeviceThatNeverSendsIsRetriedAtABoundedPace) {
  install();
  settle();
  for (FirewireDevice* fdo : fdos())
    if (fdo->slot() == 1) device_of(fdo).isoch().stop_transmitting(UINT64_MAX);
  SystemObject& s = sys();
  // Find the moment the silent device's listen stream has started, then its first expiry.
  int64_t started_at = -1;
  int64_t expired_at = -1;
  for (int step = 0; step < 2000 && expired_at < 0; ++step) {
    run_ms(5);
    if (started_at < 0)
      for (ULONG k = 0; k < kStreams; ++k)
        if (const IsochStream* l = s.listen()[k]; l != nullptr && l->slot == 1 && l->started)
          started_at = machine.now();
    if (expiries() != 0) expired_at = machine.now();
  }
  ASSERT_GE(started_at, 0);
  ASSERT_GE(expired_at, 0);
  // The stream starts about 2 s ahead of its start cycle; the watchdog gives it 0.5 s beyond.
  EXPECT_GE(expired_at - started_at, 2 * kOneSecond + kOneSecond / 2 - kOneSecond / 10);
  EXPECT_LE(expired_at - started_at, 2 * kOneSecond + kOneSecond / 2 + kOneSecond / 4);
  // Pool use swings with each rebuild: compare the peak per tag of the first minute of retries
  // with that of the last.
  const auto peak_over = [&](int64_t seconds) {
    std::map<std::string, kern::PoolTagUsage> peak;
    for (int64_t t = 0; t < seconds; ++t) {
      run_ms(1000);
      for (const auto& [tag, u] : usage()) {
        peak[tag].blocks = std::max(peak[tag].blocks, u.blocks);
        peak[tag].bytes = std::max(peak[tag].bytes, u.bytes);
      }
    }
    return peak;
  };
  const ULONG passes = s.passes_completed;
  const ULONG counted = expiries();
  // A minute apart, each of the two minutes compared holds some 16 rebuilds: growth per rebuild
  // shows. Ten minutes show the same (a rebuild every 3.7 s, no growth).
  constexpr int64_t kMinutes = 3;
  const auto first = peak_over(60);
  run_ms((kMinutes - 2) * 60'000);
  const auto last = peak_over(60);
  const ULONG rebuilds = s.passes_completed - passes;
  RecordProperty("rebuilds", int(rebuilds));
  RecordProperty("expiries", int(expiries() - counted));
  // A rebuild and a start take some 5 s: between 1 and 30 a minute.
  EXPECT_GE(rebuilds, ULONG(kMinutes));
  EXPECT_LE(rebuilds, ULONG(30 * kMinutes));
  EXPECT_GE(expiries() - counted + 1, rebuilds);
  EXPECT_LE(expiries() - counted, 2 * (rebuilds + 1));
  for (const auto& [tag, u] : last) {
    const auto was = first.find(tag);
    ASSERT_NE(was, first.end()) << tag;
    EXPECT_LE(u.blocks, was->second.blocks) << tag;
    EXPECT_LE(u.bytes, was->second.bytes) << tag;
  }
}

}  // namespace
}  // namespace orvane::testing
