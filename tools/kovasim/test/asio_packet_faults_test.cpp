// An ASIO session through packet faults on the clock master: the frames the faults take are lost,
// and nothing else. Once the faults end, every output comes back exact again.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "kovasim_run.h"

namespace {

using kovasim_test::Json;
using kovasim_test::Outcome;
using kovasim_test::report_of;
using kovasim_test::run_within;

struct LoopbackAt {
  double t = 0;
  uint64_t errors = 0;
};

// The loopback errors of each --progress line, in order; the lines are taken out of the output.
std::vector<LoopbackAt> loopback_errors_by_second(Outcome& r) {
  std::vector<LoopbackAt> out;
  std::istringstream in(r.out);
  std::string rest;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("progress ", 0) != 0) {
      rest += line + "\n";
      continue;
    }
    LoopbackAt& at = out.emplace_back();
    at.t = std::stod(line.substr(9));
    const size_t field = line.find(" asio_errors=");
    if (field != std::string::npos) at.errors = std::stoull(line.substr(field + 13));
  }
  r.out = rest;
  return out;
}

// Corrupted packets of the master (among them repeated SYTs next to refused packets) from 6 s to
// 10 s: the loopback breaks while they come and is exact again a second after, with no SYT
// window fault on the way (a fault moves every talk stream to a new place in the master's
// history, and the outputs come back at another delay for good).
TEST(KovasimAsio, CorruptedMasterPacketsLeaveTheLoopbackExactOnceTheyEnd) {
  Outcome r = run_within(600, "--virtual --devices 2 --asio 512 --corrupt 0:5@6:4 --seconds 14 "
                              "--json --progress");
  const std::vector<LoopbackAt> progress = loopback_errors_by_second(r);
  const Json report = report_of(r);
  EXPECT_GT(report.at("packet_faults").at("corrupted").get<uint64_t>(), 500u);
  EXPECT_EQ(report.at("user").at("counters").at("syt_out_of_window"), 0);
  uint64_t at_11 = 0;
  uint64_t last = 0;
  for (const LoopbackAt& p : progress) {
    if (p.t <= 11) at_11 = p.errors;
    last = p.errors;
  }
  EXPECT_GT(at_11, 0u);  // the faults did take frames
  EXPECT_EQ(last, at_11);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().t, 14);
  EXPECT_EQ(report.at("asio").at("reset_requests"), 1);
  EXPECT_EQ(report.at("leaks"), 0);
}

}  // namespace
