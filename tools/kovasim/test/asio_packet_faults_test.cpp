// An ASIO session through packet faults on the clock master: the frames the faults take are lost,
// and nothing else. Once the faults end, every output comes back exact again.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kovasim_run.h"

namespace {

using kovasim_test::Json;
using kovasim_test::Outcome;
using kovasim_test::report_of;
using kovasim_test::run_within;
using kovasim_test::take_progress;

// Corrupted packets of the master (among them repeated SYTs next to refused packets) from 6 s to
// 10 s: the loopback breaks while they come and is exact again a second after, with no SYT
// window fault on the way (a fault moves every talk stream to a new place in the master's
// history, and the outputs come back at another delay for good).
TEST(KovasimAsio, CorruptedMasterPacketsLeaveTheLoopbackExactOnceTheyEnd) {
  Outcome r = run_within(600, "--virtual --devices 2 --asio 512 --corrupt 0:5@6:4 --seconds 14 "
                              "--json --progress");
  const auto progress = take_progress(r);
  const Json report = report_of(r);
  EXPECT_GT(report.at("packet_faults").at("corrupted").get<uint64_t>(), 500u);
  EXPECT_EQ(report.at("user").at("counters").at("syt_out_of_window"), 0);
  uint64_t at_11 = 0;
  uint64_t last = 0;
  for (const auto& p : progress) {
    const auto field = p.find("asio_errors");
    const uint64_t errors = field != p.end() ? uint64_t(field->second) : 0;
    if (p.at("t") <= 11) at_11 = errors;
    last = errors;
  }
  EXPECT_GT(at_11, 0u);  // the faults did take frames
  EXPECT_EQ(last, at_11);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().at("t"), 14);
  EXPECT_EQ(report.at("asio").at("reset_requests"), 1);
  EXPECT_EQ(report.at("leaks"), 0);
}

}  // namespace
