// The test client against the real driver on a simulated machine: a session that answers every
// switch gets all its samples back, and a broken loop, a silent or a slow client show in the
// report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "client_machine.h"

namespace asioclient::testing {
namespace {

using Progress = AsioTestClient::Progress;

TEST_F(ClientMachineTest, LoopbackPairsJoinEachOutputToTheInputOfTheSameDeviceChannel) {
  const std::vector<LoopbackPair> pairs = loopback_pairs(driver());
  const orvane::BusSnapshot bus = orvane::snapshot_bus(driver());
  // Both devices name their inputs and outputs alike, so every output has its input.
  ASSERT_EQ(pairs.size(), bus.outputs.size());
  std::set<uint32_t> inputs;
  for (const LoopbackPair& p : pairs) {
    ASSERT_LT(p.input, bus.inputs.size());
    EXPECT_EQ(bus.outputs[p.output], bus.inputs[p.input]) << p.output << " -> " << p.input;
    EXPECT_TRUE(inputs.insert(p.input).second);
  }
}

TEST_F(ModeZeroClientTest, AnAnsweringClientGetsOneSwitchPerHalfAndEverySampleBack) {
  const size_t mappings = machine.kernel().io().user_mapping_count();
  AsioTestClient client(process, client_options(256));
  ASSERT_EQ(start(client), Progress::kRunning) << ::testing::PrintToString(client.report().errors);
  machine.run_for(std::chrono::seconds(3));
  client.stop();
  const ClientReport r = client.report();
  EXPECT_THAT(r.errors, ::testing::IsEmpty());
  const double expected = r.seconds * client.session().sample_rate / 256;
  EXPECT_GT(r.seconds, 2.9);
  EXPECT_LE(std::fabs(double(r.switches) - expected), 1.0) << r.switches << " " << expected;
  EXPECT_EQ(r.missed, 0u);
  EXPECT_GT(r.frames_checked, r.switches * 256 / 2);
  EXPECT_EQ(r.loopback_errors, 0u);
  EXPECT_EQ(machine.kernel().io().user_mapping_count(), mappings);
}

TEST_F(ModeZeroClientTest, ABrokenLoopASilentAndASlowClientShowInTheReport) {
  struct Case {
    const char* what;
    bool loopback;
    bool silent;
    uint32_t ack_delay_ms;
  };
  // At 48 kHz a half of 256 frames lasts 5.3 ms.
  const Case cases[] = {
      {"devices that do not loop back", false, false, 0},
      {"silent", true, true, 0},
      {"slower than a half", true, false, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    loopback(c.loopback);
    ClientOptions options = client_options(256);
    options.silent = c.silent;
    options.ack_delay_ms = c.ack_delay_ms;
    AsioTestClient client(process, options);
    ASSERT_EQ(start(client), Progress::kRunning)
        << ::testing::PrintToString(client.report().errors);
    machine.run_for(std::chrono::seconds(2));
    client.stop();
    const ClientReport r = client.report();
    EXPECT_THAT(r.errors, ::testing::IsEmpty());
    const double halves = r.seconds * client.session().sample_rate / 256;
    if (!c.loopback) {
      EXPECT_EQ(r.missed, 0u);
      EXPECT_GT(r.loopback_errors, r.frames_checked);  // every pair, every frame after a while
    } else if (c.silent) {
      EXPECT_EQ(r.switches, 1u);  // one switch, never acknowledged
      EXPECT_GT(r.missed, halves / 2);
    } else {
      EXPECT_GT(r.missed, 0u);
      EXPECT_LT(double(r.switches), halves * 0.8);
      EXPECT_GT(r.loopback_errors, 0u);  // what it missed came back as silence
    }
  }
  loopback(true);
}

TEST_F(ClientMachineTest, ARefusedRequestIsReportedAndTheSessionLeavesNothing) {
  // 32 frames a half is below what operation mode 1 allows: the buffers are refused (status 10).
  const size_t mappings = machine.kernel().io().user_mapping_count();
  AsioTestClient client(process, client_options(32));
  EXPECT_EQ(start(client), Progress::kFailed);
  client.stop();
  const ClientReport r = client.report();
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0], (Refusal{"buffers_create", kova::kAsioStatusBufferTooSmall, 0}));
  EXPECT_EQ(r.switches, 0u);
  EXPECT_EQ(r.seconds, 0.0);
  EXPECT_EQ(machine.kernel().io().user_mapping_count(), mappings);
  const orvane::BusSnapshot bus = orvane::snapshot_bus(driver());
  EXPECT_FALSE(bus.busy);
}

}  // namespace
}  // namespace asioclient::testing
