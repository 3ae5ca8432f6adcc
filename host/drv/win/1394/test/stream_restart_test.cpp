// The restart work, the talk restart's refusals and the timing reset, in the real driver.
#include <gtest/gtest.h>

#include <functional>

#include "Engines.h"
#include "IsochStreams.h"
#include "TransmitTiming.h"
#include "driver_fixture.h"

namespace orvane::testing {
namespace {

class StreamRestartTest : public DriverTest {
 protected:
  // Three talk streams: the tamberlo's one, the quel's two.
  explicit StreamRestartTest(std::vector<std::string> models = {"tamberlo", "quel"})
      : DriverTest(std::move(models)) {}

  // Streaming with the talk side started, then the talk side run down again by hand.
  void talk_side_stopped() {
    SystemObject& s = sys();
    for (ULONG k = 0; k < kStreams; ++k) isoch_stream_stop(s, k, kStreamTalk);
    shared_store(s.transmit_started, 0);
  }
  // The talk streams in the order the talk restart starts them: by slot, then table order.
  std::vector<ULONG> talk_start_order() {
    std::vector<ULONG> order;
    for (ULONG slot = 0; slot < kDevices; ++slot)
      for (ULONG k = 0; k < kStreams; ++k)
        if (const IsochStream* t = sys().talk()[k]; t != nullptr && t->slot == slot)
          order.push_back(k);
    return order;
  }
  ULONG talk_started() {
    ULONG n = 0;
    for (ULONG k = 0; k < kStreams; ++k)
      if (const IsochStream* t = sys().talk()[k]; t != nullptr && t->started) ++n;
    return n;
  }
};

// Queued twice from DISPATCH_LEVEL while it waits: one rebuild, the clients told the interface
// is not ready, and the streams left alone meanwhile.
TEST_F(StreamRestartTest, TheRestartWorkQueuesOneReconfiguration) {
  install();
  settle();
  services.clear();
  const ULONG passes = sys().passes_completed;
  {
    const KIRQL old = KeRaiseIrqlToDpcLevel();
    EXPECT_TRUE(prepared_work_queue(sys().restart_work));
    EXPECT_FALSE(prepared_work_queue(sys().restart_work));
    KeLowerIrql(old);
  }
  settle();
  EXPECT_EQ(count("reconfigure"), 1u);
  EXPECT_GE(count("ready_clear"), 1u);
  EXPECT_EQ(sys().passes_completed, passes + 1);
  EXPECT_EQ(sys().reconfiguring, 0);
}

// With the reconfiguring byte set (a rebuild is on its way) the talk restart starts nothing.
TEST_F(StreamRestartTest, TheTalkRestartWaitsForTheRebuildInstead) {
  install();
  run_ms(4000);  // the history fills and the talk side starts
  settle();
  SystemObject& s = sys();
  ASSERT_NE(s.talk()[0], nullptr);
  ASSERT_EQ(s.transmit_started, 1);
  // The history of this configuration filled during the settle; run the talk side down again.
  for (ULONG k = 0; k < kStreams; ++k) isoch_stream_stop(s, k, kStreamTalk);
  shared_store(s.transmit_started, 0);
  shared_store(s.reconfiguring, 1);
  talk_restart(s);
  EXPECT_EQ(s.talk()[0]->started, 0);
  EXPECT_EQ(s.transmit_started, 0);
  shared_store(s.reconfiguring, 0);
  talk_restart(s);
  for (ULONG k = 0; k < kStreams; ++k) {
    if (s.talk()[k] == nullptr) continue;
    EXPECT_TRUE(s.talk()[k]->started) << k;
  }
  EXPECT_EQ(s.transmit_started, 1);
  EXPECT_EQ(s.aligned, 0);
  EXPECT_EQ(s.talk()[0]->resync, 1);
}

// Nothing starts while a rebuild is queued or the master's slot is not active; then every talk
// stream starts on one common cycle, each resynchronising, alignment to be found again.
TEST_F(StreamRestartTest, TheTalkRestartStartsEveryTalkStreamOnOneCycleOrNone) {
  struct Case {
    const char* name;
    std::function<void(SystemObject&, bool)> set;  // true: in the way, false: out of it again
  };
  const Case cases[] = {
      {"rebuild queued",
       [](SystemObject& s, bool on) { shared_store(s.reconfigure_pending, on ? 1u : 0u); }},
      {"master not active",
       [](SystemObject& s, bool on) {
         s.devices[s.master_slot].state = on ? kDeviceStateFailed : kDeviceStateActive;
       }},
      {"master slot out of range",
       [](SystemObject& s, bool on) {
         static ULONG master = 0;
         if (on)
           master = std::exchange(s.master_slot, kDevices);
         else
           s.master_slot = master;
       }},
  };
  install();
  run_ms(5000);
  settle();
  SystemObject& s = sys();
  ASSERT_EQ(talk_start_order().size(), 3u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    talk_side_stopped();
    c.set(s, true);
    talk_restart(s);
    c.set(s, false);
    EXPECT_EQ(talk_started(), 0u);
    EXPECT_EQ(s.transmit_started, 0);
    EXPECT_TRUE(prepared_work_idle(s.restart_work));
  }
  services.clear();
  InterlockedExchange(&s.aligned, 1);
  for (ULONG k : talk_start_order()) s.talk()[k]->resync = 0;
  talk_restart(s);
  EXPECT_EQ(talk_started(), 3u);
  const ULONG first = talk_start_order()[0];
  for (ULONG k : talk_start_order()) {
    EXPECT_EQ(s.stream_start_times[k], s.stream_start_times[first]) << k;
    EXPECT_EQ(s.talk()[k]->resync, 1) << k;
  }
  EXPECT_EQ(s.aligned, 0);
  EXPECT_EQ(s.transmit_started, 1);
  EXPECT_EQ(count("asio_reset"), 1u);
  EXPECT_EQ(s.children_rebuild, 0u);
  run_ms(3000);
  for (ULONG k : talk_start_order()) EXPECT_GT(s.talk()[k]->packets, 0u) << k;
  EXPECT_EQ(s.engine.counters.watchdog_expiries, 0u);
}

// The tamberlo in slot 0: its one talk stream starts first, then the quel's two.
class TalkRestartFailureTest : public StreamRestartTest {
 protected:
  TalkRestartFailureTest() : StreamRestartTest({"quel", "tamberlo"}) {}
};

// A bus request of the talk restart fails: the children are marked for rebuilding and one
// reconfiguration is queued; what ran before the failure stays, the rest is untouched.
TEST_F(TalkRestartFailureTest, AFailedTalkRestartHandsOverToOneReconfiguration) {
  struct Case {
    const char* name;
    ULONG function;
    size_t failing;  // position in the start order whose device fails the request
    ULONG started;   // talk streams running afterwards
  };
  const Case cases[] = {
      {"the cycle-time query", REQUEST_ISOCH_QUERY_CYCLE_TIME, 0, 0},
      {"the second of three talk starts", REQUEST_ISOCH_TALK, 1, 1},
  };
  install();
  run_ms(5000);
  settle();
  SystemObject& s = sys();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ULONG> order = talk_start_order();
    ASSERT_EQ(order.size(), 3u);
    ASSERT_NE(s.talk()[order[0]]->slot, s.talk()[order[1]]->slot);
    // The query goes to the master; a start to the device of its stream.
    const ULONG slot = c.function == REQUEST_ISOCH_QUERY_CYCLE_TIME
                           ? s.master_slot
                           : s.talk()[order[c.failing]]->slot;
    talk_side_stopped();
    services.clear();
    InterlockedExchange(&s.aligned, 1);
    for (ULONG k : order) s.talk()[k]->resync = 0;
    s.children_rebuild = 0;
    const ULONG passes = s.passes_completed;
    machine.bus().function_faults().fail(s.devices[slot].guid64, c.function, 1,
                                         STATUS_DEVICE_DATA_ERROR);
    talk_restart(s);
    machine.bus().function_faults().clear();
    EXPECT_EQ(talk_started(), c.started);
    if (c.started != 0) {
      EXPECT_TRUE(s.talk()[order[0]]->started);
    }
    EXPECT_EQ(s.children_rebuild, 1u);
    EXPECT_FALSE(prepared_work_idle(s.restart_work));
    EXPECT_EQ(s.aligned, 1);
    for (ULONG k : order) EXPECT_EQ(s.talk()[k]->resync, 0) << k;
    EXPECT_EQ(s.transmit_started, 0);
    EXPECT_EQ(count("asio_reset"), 0u);
    settle();
    EXPECT_EQ(s.passes_completed, passes + 1);
    EXPECT_EQ(count("reconfigure"), 1u);
    run_ms(5000);
    settle();
    EXPECT_EQ(talk_started(), 3u);
  }
}

TEST_F(StreamRestartTest, TheTimingResetClearsStatisticsAndDriftOfEveryTalkStream) {
  install();
  settle();
  SystemObject& s = sys();
  shared_store(s.reconfiguring, 1);  // the engines keep off the values while the test sets them
  isoch_streams_quiesce(s);
  for (ULONG& d : s.syt_stats.distances) d = 4096;
  s.syt_stats.index = 7;
  ULONG talk = 0;
  for (ULONG k = 0; k < kStreams; ++k) {
    IsochStream* stream = s.talk()[k];
    if (stream == nullptr) continue;
    ++talk;
    stream->drift_done = 1;
    stream->drift_countdown = 0;
    stream->drift_correction = 300;
    stream->resync = 0;
  }
  ASSERT_GE(talk, 2u);
  // The master's timing moved: resync and reset.
  services.ProductionServices::timing_changed(s);
  for (ULONG d : s.syt_stats.distances) EXPECT_EQ(d, 0u);
  EXPECT_EQ(s.syt_stats.index, 0u);
  for (ULONG k = 0; k < kStreams; ++k) {
    const IsochStream* stream = s.talk()[k];
    if (stream == nullptr) continue;
    EXPECT_EQ(stream->drift_done, 0) << k;
    EXPECT_EQ(stream->drift_countdown, 3 * kStreamHistory) << k;
    EXPECT_EQ(stream->drift_correction, 0) << k;
    EXPECT_EQ(stream->resync, 1) << k;
  }
  shared_store(s.reconfiguring, 0);
}

// A timing reset while a transmit list is under way: the list computed a correction from what it
// snapshotted, but the reset wins; without a reset the list's result is kept.
TEST_F(StreamRestartTest, ATimingResetDuringATransmitListIsNotUndone) {
  install();
  run_ms(5000);
  settle();
  SystemObject& s = sys();
  isoch_streams_quiesce(s);  // the engines keep off while the test plays a list by hand
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset during the list" : "no reset");
    IsochStream& stream = *s.talk()[0];
    stream.drift_done = 0;
    stream.drift_countdown = 3;
    stream.drift_correction = 0;
    TalkClock clock;
    talk_clock_begin(clock, s, stream, s.stream_start_times[0]);
    // The list counts its packets down and measures its correction...
    clock.drift = DriftState{1, 0, 300};
    for (ULONG& d : s.syt_stats.distances) d = 4096;
    // ... while the master's timing changes.
    if (reset) timing_reset(s);
    talk_clock_end(clock);
    for (ULONG k = 0; k < kStreams; ++k) {
      const IsochStream* t = s.talk()[k];
      if (t == nullptr) continue;
      SCOPED_TRACE(k);
      if (reset || k != 0) continue;
      EXPECT_EQ(t->drift_done, 1);
      EXPECT_EQ(t->drift_countdown, 0u);
      EXPECT_EQ(t->drift_correction, 300);
    }
    if (reset) {
      for (ULONG d : s.syt_stats.distances) EXPECT_EQ(d, 0u);
      for (ULONG k = 0; k < kStreams; ++k) {
        const IsochStream* t = s.talk()[k];
        if (t == nullptr) continue;
        EXPECT_EQ(t->drift_done, 0) << k;
        EXPECT_EQ(t->drift_countdown, 3 * kStreamHistory) << k;
        EXPECT_EQ(t->drift_correction, 0) << k;
      }
    }
  }
  shared_store(s.reconfiguring, 0);
}

// Two talk restarts within half a second ask for the ASIO reset twice: one timer serves both,
// and each open client hears of it once.
TEST_F(StreamRestartTest, TwoResetRequestsWithinHalfASecondSignalEachClientOnce) {
  install();
  settle();
  SystemObject& s = sys();
  KEVENT events[2];
  FILE_OBJECT files[2] = {};
  for (int c = 0; c < 2; ++c) {
    KeInitializeEvent(&events[c], NotificationEvent, FALSE);
    s.asio[c].file = &files[c];
    s.asio[c].open = 1;
    s.asio[c].reset_event = &events[c];
  }
  services.ProductionServices::asio_reset_request(s);
  run_ms(300);
  services.ProductionServices::asio_reset_request(s);
  run_ms(100);
  for (KEVENT& e : events) EXPECT_EQ(KeReadStateEvent(&e), 0);
  run_ms(200);
  for (KEVENT& e : events) {
    EXPECT_NE(KeReadStateEvent(&e), 0);
    KeClearEvent(&e);
  }
  run_ms(1000);
  for (KEVENT& e : events) EXPECT_EQ(KeReadStateEvent(&e), 0);
  for (int c = 0; c < 2; ++c) s.asio[c] = ASIO_CLIENT{};
}

}  // namespace
}  // namespace orvane::testing
