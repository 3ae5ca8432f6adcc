// The AC-3 application of the real kovasim binary beside a bus that refused bandwidth.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kovasim_run.h"

namespace {

// Five devices at 48 kHz need more than a bus cycle carries: the bus refuses the streams of the
// device in the last slot (the first named). The bursts play on the device with an AC-3 output
// that holds its streams; when the refused device was the only one with an AC-3 output the run
// fails and says why, beside the bandwidth note.
TEST(KovasimAc3, BurstsPlayBesideARefusedDeviceOrTheRunSaysWhyNot) {
  struct Case {
    const char* models;
    int status;
    const char* error;  // what the AC-3 report's error holds ("" when it played)
  };
  const Case cases[] = {
      {"--model tamberlo --model varnisk --model tamberlo --model tamberlo --model tamberlo", 0,
       ""},
      {"--model varnisk --model tamberlo --model tamberlo --model tamberlo --model tamberlo", 1,
       "every device with an AC-3 output was left without its streams"},
  };
  std::vector<std::future<kovasim_test::Outcome>> runs;
  for (const Case& c : cases)
    runs.push_back(std::async(std::launch::async, kovasim_test::run,
                              std::string("--virtual --json --class-drivers --ac3 16 ") +
                                  c.models));
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.models);
    const kovasim_test::Outcome r = runs[i].get();
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    EXPECT_EQ(WEXITSTATUS(r.status), c.status) << r.out;
    EXPECT_NE(r.out.find("kovasim: the bus refused "), std::string::npos) << r.out;
    const kovasim_test::Json report = kovasim_test::report_of(r);
    EXPECT_EQ(report.at("leaks"), 0);
    const kovasim_test::Json& ac3 = report.at("ac3");
    if (c.status == 0) {
      EXPECT_EQ(ac3.at("ok"), true) << ac3;
      EXPECT_EQ(ac3.at("bursts_whole"), 16);
      EXPECT_EQ(ac3.at("bytes_mismatched"), 0);
    } else {
      EXPECT_EQ(ac3.at("ok"), false);
      EXPECT_NE(ac3.at("error").get<std::string>().find(c.error), std::string::npos) << ac3;
    }
  }
}

}  // namespace
