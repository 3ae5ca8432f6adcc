// The receive engine in the whole driver: three simulated devices stream to the host for a few
// seconds of machine time. Every listen stream takes its packets clean, the clock master's history
// fills, and the talk restart it queues starts every talk stream exactly once.
#include <gtest/gtest.h>

#include "IsochStreams.h"
#include "driver_fixture.h"

namespace orvane::testing {
namespace {

class ReceiveEndToEndTest : public DriverTest {
 protected:
  ReceiveEndToEndTest() : DriverTest({"tamberlo", "quel", "varnisk"}) {}
};

TEST_F(ReceiveEndToEndTest, ListenStreamsRunCleanAndTheFullHistoryStartsTheTalkSideOnce) {
  install();
  run_ms(5000);
  settle();
  SystemObject& s = sys();
  ASSERT_EQ(s.device_count, 3u);
  ULONG listen = 0;
  for (ULONG k = 0; k < kStreams; ++k) {
    const IsochStream* stream = s.listen()[k];
    if (stream == nullptr) continue;
    ++listen;
    SCOPED_TRACE(k);
    EXPECT_TRUE(stream->started);
    EXPECT_GT(stream->packets, 8000u);  // more than a second of cycles
    EXPECT_EQ(stream->dropped, 0u);
    EXPECT_NE(stream->expected_dbc, kExpectedDbcNone);
  }
  EXPECT_GE(listen, 3u);
  EXPECT_EQ(s.engine.counters.receive_dbc_discontinuities, 0u);
  EXPECT_EQ(s.history_full, 1);
  EXPECT_EQ(s.talk_restarts_queued, 1);
  EXPECT_EQ(s.transmit_started, 1);
  EXPECT_NE(s.syt_stats.last_syt_time, 0u);
  ULONG talk = 0;
  for (ULONG k = 0; k < kStreams; ++k) {
    const IsochStream* stream = s.talk()[k];
    if (stream == nullptr) continue;
    ++talk;
    EXPECT_TRUE(stream->started) << k;
  }
  EXPECT_GE(talk, 3u);
  // The restart asks the ASIO clients to reset, once.
  EXPECT_EQ(count("asio_reset"), 1u);
}

// Broken packets from the master are refused and counted (the blocks they carried are missing
// from the count, so the next good packet shows a gap), a DBC gap is counted once, and the
// streams carry on.
TEST_F(ReceiveEndToEndTest, BrokenPacketsAreDroppedAndTheStreamsCarryOn) {
  install();
  run_ms(3000);
  settle();
  SystemObject& s = sys();
  const IsochStream* master = s.listen()[s.master_listen_stream];
  ASSERT_NE(master, nullptr);
  FirewireDevice* fdo = nullptr;
  for (FirewireDevice* d : fdos())
    if (d->slot() == master->slot) fdo = d;
  ASSERT_NE(fdo, nullptr);
  sim::KovaIsoch& isoch = device_of(fdo).isoch();
  const ULONG before = master->dropped;
  for (sim::PacketBreak kind : {sim::PacketBreak::kDataLength7, sim::PacketBreak::kOversize,
                                sim::PacketBreak::kExtraBlock, sim::PacketBreak::kDbsZero,
                                sim::PacketBreak::kBadFmt, sim::PacketBreak::kBadFdf})
    isoch.break_packets(master->entry, kind, 2);
  run_ms(200);
  EXPECT_EQ(master->dropped - before, 12u);
  const ULONG gaps = s.engine.counters.receive_dbc_discontinuities;
  EXPECT_GE(gaps, 1u);
  EXPECT_LE(gaps, 12u);
  isoch.break_packets(master->entry, sim::PacketBreak::kDbcGap, 1);
  run_ms(200);
  EXPECT_EQ(s.engine.counters.receive_dbc_discontinuities, gaps + 1);
  EXPECT_EQ(master->dropped - before, 12u);
  const ULONGLONG packets = master->packets;
  run_ms(200);
  EXPECT_GT(master->packets, packets);
  EXPECT_TRUE(master->started);
}

}  // namespace
}  // namespace orvane::testing
