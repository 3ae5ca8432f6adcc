// The restart work, the talk restart's refusals and the timing reset, in the real driver.
#include <gtest/gtest.h>

#include "Engines.h"
#include "IsochStreams.h"
#include "driver_fixture.h"

namespace orvane::testing {
namespace {

class StreamRestartTest : public DriverTest {
 protected:
  StreamRestartTest() : DriverTest({"tamberlo", "quel"}) {}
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

}  // namespace
}  // namespace orvane::testing
