// kovasim as a user runs it: the real binary, end to end.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <string>

#include "Options.h"

namespace {

struct Outcome {
  int status;
  std::string out;
};

Outcome run(const std::string& arguments) {
  const std::string command = std::string(KOVASIM_PATH) + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  Outcome result{-1, {}};
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    result.out.append(buffer.data(), n);
  result.status = pclose(pipe);
  return result;
}

std::vector<std::string> all(const std::string& text, const std::string& pattern) {
  std::vector<std::string> found;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it)
    found.push_back((*it)[1]);
  return found;
}

TEST(Kovasim, ThreeDevicesInVirtualTimeAreNamedInOrderWithTheirOwnInterfaces) {
  const Outcome r = run("--virtual --devices 3 --json");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\"control_device\":\"OrvaneFirewire\""), std::string::npos) << r.out;
  EXPECT_EQ(all(r.out, "\"name\":\"([^\"]*)\""),
            (std::vector<std::string>{"Orvane Firewire0", "Orvane Firewire1", "Orvane Firewire2"}));
  const auto links = all(r.out, "\"interface\":\"([^\"]*)\"");
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(std::set<std::string>(links.begin(), links.end()).size(), 3u);
  for (const auto& link : links)
    EXPECT_NE(link.find("{2967943c-0e6a-403e-be72-64d703d5ccb3}"), std::string::npos) << link;
  EXPECT_NE(r.out.find("\"leaks\":0"), std::string::npos);
}

TEST(Kovasim, DevicesAreOwnedByTheHostBeforeAndAfterABusReset) {
  const Outcome r =
      run("--virtual --devices 2 --seconds 3 --model quel --model varnisk "
          "--bus-reset-at 1 --json");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(all(r.out, "\"instance_path\":\"[^\"]*\",\"slot\":([0-9]+)"),
            (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(all(r.out, "\"state\":([0-9]+)"), (std::vector<std::string>{"1", "1"}));
  const auto models = all(r.out, "\"model\":\"([a-z]+)\"");
  EXPECT_EQ(std::set<std::string>(models.begin(), models.end()),
            (std::set<std::string>{"quel", "varnisk"}));
  const auto guids = all(r.out, "\"guid\":\"0x([0-9a-f]{16})\"");
  ASSERT_EQ(guids.size(), 2u);
  EXPECT_NE(guids[0], guids[1]);
  for (const auto& owner : all(r.out, "\"owner\":\"0x([0-9a-f]{16})\"")) {
    const uint64_t value = std::stoull(owner, nullptr, 16);
    EXPECT_EQ(value >> 54, 0x3FFu) << owner;  // the host's bus number, local bus
    EXPECT_NE(value, 0xFFFF000000000000ull) << owner;
  }
  EXPECT_NE(r.out.find("\"leaks\":0"), std::string::npos);
}

TEST(Kovasim, BadArgumentsAreRefusedWithUsage) {
  for (const char* arguments :
       {"--devices 9", "--model nosuch", "--seconds", "--frobnicate", "--ppm 1", "--ppm 0:x",
        "--ppm 0:2000", "--ppm 0:1.5", "--devices 2 --ppm 2:10", "--stall 1", "--stall 1@5",
        "--stall 1@x:1", "--stall 1@5:0", "--stall 1@-1:1", "--stall 1.5@1:1", "--stall 9@1:1",
        "--devices 2 --stall 2@1:1"}) {
    SCOPED_TRACE(arguments);
    const Outcome r = run(arguments);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("usage: kovasim"), std::string::npos) << r.out;
  }
}

TEST(KovasimOptions, ModelsFillTheDeviceListInOrder) {
  const char* argv[] = {"kovasim", "--model", "varnisk", "--devices", "3", "--seconds", "0.5"};
  std::string error;
  bool help = false;
  const auto options = kovasim::parse_options(7, const_cast<char**>(argv), &error, &help);
  ASSERT_TRUE(options) << error;
  EXPECT_EQ(options->devices, 3);
  EXPECT_EQ(kovasim::model_of(*options, 0), "varnisk");
  EXPECT_EQ(kovasim::model_of(*options, 1), "quel");
  EXPECT_EQ(kovasim::model_of(*options, 2), "varnisk");
  EXPECT_DOUBLE_EQ(options->seconds, 0.5);
}

}  // namespace

namespace {

// Reads a JSON document with a tiny Python-free walk: the tests below only need numbers and
// strings at known keys, so they use the same regex helper as the tests above.
std::vector<uint64_t> numbers(const std::string& text, const std::string& key) {
  std::vector<uint64_t> out;
  for (const auto& v : all(text, "\"" + key + "\":([0-9]+)")) out.push_back(std::stoull(v));
  return out;
}

TEST(Kovasim, DiscoveryNamesEveryChannelAndKeepsTheNickname) {
  const Outcome r = run("--virtual --devices 2 --model tamberlo --model quel --json");
  ASSERT_EQ(r.status, 0) << r.out;
  const auto nicknames = all(r.out, "\"nickname\":\"([^\"]*)\"");
  EXPECT_EQ(std::set<std::string>(nicknames.begin(), nicknames.end()),
            (std::set<std::string>{"Tamberlo", "Quel"}));
  // Tamberlo: 8 in, 8 out; Quel: 16 + 2 each way.
  const auto inputs = all(r.out, "\"inputs\":\\[([^\\]]*)\\]");
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(std::count(inputs[0].begin(), inputs[0].end(), ','), 8 + 18 - 1);
  EXPECT_NE(inputs[0].find("\"Tamberlo Analog 1\""), std::string::npos) << inputs[0];
  EXPECT_NE(inputs[0].find("\"Quel S/PDIF R\""), std::string::npos) << inputs[0];
}

TEST(Kovasim, TheMasterRunsTheRateAndEveryOtherDeviceFollowsIt) {
  const Outcome r = run("--virtual --devices 2 --rate 4 --json");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(numbers(r.out, "master_slot"), (std::vector<uint64_t>{0}));
  EXPECT_EQ(numbers(r.out, "rate_hz"), (std::vector<uint64_t>{96000}));
  const auto slots = numbers(r.out, "instance_path\":\"[^\"]*\",\"slot");
  const auto selects = numbers(r.out, "clock_select");
  ASSERT_EQ(selects.size(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(selects[i], i == 0 ? 0x40Cu : 0x408u);
  std::vector<uint64_t> channels;
  for (const auto& st : all(r.out, "(\\{\"kind\":\"(talk|listen)\"[^}]*\\})"))
    channels.push_back(numbers(st, "channel").at(0));
  EXPECT_FALSE(channels.empty());
  EXPECT_EQ(std::set<uint64_t>(channels.begin(), channels.end()).size(), channels.size());
  (void)slots;
}

// ThreadSanitizer runs the simulation several times slower than the other builds.
#if defined(__SANITIZE_THREAD__)
constexpr auto kFiveDeviceWallBudget = std::chrono::seconds(60);
#else
constexpr auto kFiveDeviceWallBudget = std::chrono::seconds(20);
#endif

TEST(Kovasim, FiveDevicesStartEveryListenStreamOnOneCycle) {
  const auto wall = std::chrono::steady_clock::now();
  const Outcome r =
      run("--virtual --seconds 3 --json --model tamberlo --model tamberlo "
          "--model tamberlo --model tamberlo --model tamberlo");
  EXPECT_LT(std::chrono::steady_clock::now() - wall, kFiveDeviceWallBudget);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(all(r.out, "\"state\":([0-9]+)"), std::vector<std::string>(5, "1"));
  std::set<uint64_t> cycles;
  size_t listen = 0;
  for (const auto& s : all(r.out, "(\\{\"kind\":\"listen\"[^}]*\\})")) {
    ++listen;
    EXPECT_NE(s.find("\"started\":true"), std::string::npos) << s;
    cycles.insert(numbers(s, "start_cycle").at(0));
  }
  EXPECT_EQ(listen, 5u);
  ASSERT_EQ(cycles.size(), 1u);
  EXPECT_EQ(((*cycles.begin() >> 12) & 0x1FFF) % 16, 1u);
}

// Every stream flows and every device finds the host's packets flawless, whichever way the
// crystals lean; the host's transmit rate follows the clock master's crystal.
TEST(Kovasim, ThreeDevicesStreamBothWaysWithoutAFaultWhateverTheCrystals) {
  struct Case {
    const char* crystals;
  };
  const Case cases[] = {{""}, {"--ppm 0:100 --ppm 1:-100 --ppm 2:50"}, {"--ppm 0:-100"}};
  std::vector<std::future<Outcome>> runs;  // side by side: each is a process of its own
  for (const Case& c : cases)
    runs.push_back(std::async(std::launch::async, run,
                              std::string("--virtual --devices 3 --seconds 20 --json ") +
                                  c.crystals));
  std::array<int64_t, std::size(cases)> master_data{};
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.crystals);
    const Outcome r = runs[i].get();
    ASSERT_EQ(r.status, 0) << r.out;
    const auto checks = all(r.out, "\"rx_check\":(\\{[^}]*\\})");
    ASSERT_EQ(checks.size(), 3u);
    for (const auto& check : checks) {
      EXPECT_GT(numbers(check, "data_packets").at(0), 0u) << check;
      EXPECT_EQ(numbers(check, "faults").at(0), 0u) << check;
    }
    master_data[i] = int64_t(numbers(checks[0], "data_packets").at(0));
    const auto streams = all(r.out, "(\\{\"kind\":\"(?:talk|listen)\"[^}]*\\})");
    ASSERT_FALSE(streams.empty());
    for (const auto& st : streams) {
      EXPECT_NE(st.find("\"started\":true"), std::string::npos) << st;
      EXPECT_GT(numbers(st, "packets").at(0), 0u) << st;
      EXPECT_EQ(numbers(st, "dropped").at(0), 0u) << st;
    }
    const auto counters = all(r.out, "\"counters\":\\[([0-9,]*)\\]");
    ASSERT_EQ(counters.size(), 1u);
    EXPECT_EQ(counters[0].substr(0, 8), "0,0,0,0,") << counters[0];
  }
  // About 17 s of talk on four entries of the master at 48 kHz: 100 ppm is 82 frames, some ten
  // packets per entry each way.
  EXPECT_GT(master_data[1], master_data[0] + 20);
  EXPECT_LT(master_data[2], master_data[0] - 20);
}

// A device falls silent for a second: its listen stream's watchdog expires, the restart
// rebuilds the configuration once more than the same run without the stall, and at the end every
// stream runs again and every device has taken the host's streams without a fault since they
// last started. A run without stalls counts no expiry and no restart over a minute.
TEST(Kovasim, AStalledDeviceIsRestartedAndAQuietRunNeverIs) {
  const char* const runs_of[] = {"--stall 1@5:1 --seconds 12", "--seconds 12", "--seconds 60"};
  std::vector<std::future<Outcome>> runs;
  for (const char* arguments : runs_of)
    runs.push_back(std::async(std::launch::async, run,
                              std::string("--virtual --devices 2 --json ") + arguments));
  std::vector<Outcome> outcomes;
  for (auto& r : runs) outcomes.push_back(r.get());
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(runs_of[i]);
    const Outcome& r = outcomes[i];
    ASSERT_EQ(r.status, 0) << r.out;
    const auto streams = all(r.out, "(\\{\"kind\":\"(?:talk|listen)\"[^}]*\\})");
    EXPECT_EQ(streams.size(), 6u);
    for (const auto& st : streams) {
      EXPECT_NE(st.find("\"started\":true"), std::string::npos) << st;
      EXPECT_GT(numbers(st, "packets").at(0), 0u) << st;
    }
    const auto checks = all(r.out, "\"rx_check\":(\\{[^}]*\\})");
    ASSERT_EQ(checks.size(), 2u);
    for (const auto& check : checks) {
      EXPECT_GT(numbers(check, "data_packets").at(0), 0u) << check;
      EXPECT_EQ(numbers(check, "faults_since_start").at(0), 0u) << check;
    }
    EXPECT_EQ(numbers(r.out, "talk_restarts").size(), 1u);
    EXPECT_NE(r.out.find("\"leaks\":0"), std::string::npos);
  }
  const auto expiries = [](const Outcome& r) {
    const auto counters = all(r.out, "\"counters\":\\[([0-9]+),");
    return counters.size() == 1 ? std::stoull(counters[0]) : ~0ull;
  };
  const auto one = [](const Outcome& r, const char* key) {
    const auto v = numbers(r.out, key);
    return v.size() == 1 ? v[0] : ~0ull;
  };
  EXPECT_GE(expiries(outcomes[0]), 1u);
  EXPECT_GE(one(outcomes[0], "restarts"), 1u);
  EXPECT_EQ(one(outcomes[0], "reconfigurations"), one(outcomes[1], "reconfigurations") + 1);
  EXPECT_EQ(one(outcomes[0], "talk_restarts"), one(outcomes[1], "talk_restarts") + 1);
  for (const Outcome* quiet : {&outcomes[1], &outcomes[2]}) {
    EXPECT_EQ(expiries(*quiet), 0u);
    EXPECT_EQ(one(*quiet, "restarts"), 0u);
  }
}

TEST(Kovasim, AnUnpluggedDeviceLeavesAndTheOthersStreamAgain) {
  const Outcome r = run("--virtual --devices 3 --seconds 8 --unplug 1@3 --json");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(numbers(r.out, "instance_path\":\"[^\"]*\",\"slot"), (std::vector<uint64_t>{0, 2}));
  for (const auto& s : all(r.out, "(\\{\"kind\":\"listen\"[^}]*\\})"))
    EXPECT_NE(s.find("\"started\":true"), std::string::npos) << s;
  EXPECT_NE(r.out.find("\"leaks\":0"), std::string::npos);
}

TEST(Kovasim, APluggedDeviceIsClaimedDiscoveredAndStreams) {
  const Outcome r = run("--virtual --devices 1 --seconds 8 --plug varnisk@3 --json");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(all(r.out, "\"state\":([0-9]+)"), (std::vector<std::string>{"1", "1"}));
  EXPECT_NE(r.out.find("\"nickname\":\"Varnisk\""), std::string::npos);
  for (const auto& s : all(r.out, "(\\{\"kind\":\"listen\"[^}]*\\})"))
    EXPECT_NE(s.find("\"started\":true"), std::string::npos) << s;
}

TEST(Kovasim, ARateChangeAcrossBandsStopsFirstAndOneWithinOnlyRebuilds) {
  // Across bands: the stop waits 2 s per active device for the audio child to go.
  const Outcome across = run("--virtual --devices 2 --seconds 12 --rate 4@3 --json");
  ASSERT_EQ(across.status, 0) << across.out;
  EXPECT_EQ(numbers(across.out, "rate_hz"), (std::vector<uint64_t>{96000}));
  const Outcome within = run("--virtual --devices 2 --seconds 8 --rate 1@3 --json");
  ASSERT_EQ(within.status, 0) << within.out;
  EXPECT_EQ(numbers(within.out, "rate_hz"), (std::vector<uint64_t>{44100}));
  // A request back to the running rate while another is pending still counts.
  const Outcome back = run("--virtual --devices 2 --seconds 12 --rate 4@3 --rate 2@3.05 --json");
  ASSERT_EQ(back.status, 0) << back.out;
  EXPECT_EQ(numbers(back.out, "rate_hz"), (std::vector<uint64_t>{48000}));
  for (const auto* r : {&across, &within, &back})
    for (const auto& s : all(r->out, "(\\{\"kind\":\"listen\"[^}]*\\})"))
      EXPECT_NE(s.find("\"started\":true"), std::string::npos) << s;
}

}  // namespace

namespace {

TEST(Kovasim, ChildNodesFollowTheDevicesMidiPortsAndTheMaster) {
  const Outcome r = run("--virtual --devices 2 --model tamberlo --model tamberlo --json");
  ASSERT_EQ(r.status, 0) << r.out;
  const auto ids = all(r.out, "\"hardware_id\":\"([^\"]*)\"");
  auto count = [&](const std::string& id) { return std::count(ids.begin(), ids.end(), id); };
  EXPECT_EQ(count("OrvaneFirewire\\\\MidiIn"), 2);  // one per device with MIDI ports
  EXPECT_EQ(count("OrvaneFirewire\\\\MidiOut"), 2);
  EXPECT_EQ(count("OrvaneFirewire\\\\Audio&Adapter01"), 1);  // one, on the clock master
  const auto render = all(r.out, "\"render\":\\[([^\\]]*)\\]");
  ASSERT_EQ(render.size(), 1u);
  EXPECT_NE(render[0].find("\"stream\""), std::string::npos);  // speaker configuration 3: two
}

}  // namespace

namespace {

// One thread of the machine runs at a time in a fixed order: the same scenario replays exactly,
// whatever the host's scheduler does.
TEST(Kovasim, AScenarioWithResetsUnplugPlugAndARateChangeReplaysByteForByte) {
  const std::string scenario =
      "--virtual --devices 3 --seconds 14 --bus-reset-at 2 --unplug 1@4 --plug quel@6 "
      "--rate 1@9 --json";
  const Outcome first = run(scenario);
  ASSERT_EQ(first.status, 0) << first.out;
  const Outcome again = run(scenario);
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(again.out, first.out);
}

// Runs that share a registry file, removed afterwards.
class KovasimRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    file = ::testing::TempDir() + "kovasim_registry_" + std::to_string(getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
    std::remove(file.c_str());
  }
  void TearDown() override { std::remove(file.c_str()); }
  std::string file;
};

TEST_F(KovasimRegistry, TheRateOfOneRunIsKeptForTheNext) {
  const struct {
    const char* rate;
    uint64_t hz;
  } runs[] = {{" --rate 1", 44100}, {"", 44100}, {" --rate 4", 96000}, {"", 96000}};
  for (const auto& run_ : runs) {
    SCOPED_TRACE(run_.rate);
    const Outcome r =
        run("--virtual --devices 2 --seconds 6 --json --registry " + file + run_.rate);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(numbers(r.out, "rate_hz"), (std::vector<uint64_t>{run_.hz}));
    const auto listen = all(r.out, "(\\{\"kind\":\"listen\"[^}]*\\})");
    EXPECT_FALSE(listen.empty());
    for (const auto& s : listen) EXPECT_NE(s.find("\"started\":true"), std::string::npos) << s;
  }
}

TEST_F(KovasimRegistry, AFileThatCannotBeParsedOrWrittenIsNamed) {
  std::ofstream(file) << "; settings\n[\\REGISTRY\\MACHINE\\X]\n\"v\"=dword:12\n";
  const Outcome broken = run("--virtual --devices 1 --seconds 1 --registry " + file);
  EXPECT_TRUE(WIFEXITED(broken.status));
  EXPECT_EQ(WEXITSTATUS(broken.status), 2);
  EXPECT_TRUE(std::regex_match(broken.out, std::regex("kovasim: registry file " + file +
                                                      " line 3: [^\n]*\n")))
      << broken.out;

  const std::string unwritable = file + ".missing/registry.txt";
  const Outcome lost = run("--virtual --devices 1 --seconds 1 --registry " + unwritable);
  EXPECT_TRUE(WIFEXITED(lost.status));
  EXPECT_EQ(WEXITSTATUS(lost.status), 1);
  EXPECT_NE(lost.out.find("kovasim: cannot write registry file " + unwritable + ": "),
            std::string::npos)
      << lost.out;
}

}  // namespace
