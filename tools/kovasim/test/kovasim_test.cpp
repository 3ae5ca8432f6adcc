// kovasim as a user runs it: the real binary, end to end.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "Options.h"
#include "kovasim_run.h"

namespace {

using kovasim_test::Json;
using kovasim_test::Outcome;
using kovasim_test::report_of;
using kovasim_test::expect_one_line_error;
using kovasim_test::run;
using kovasim_test::run_within;
using kovasim_test::take_progress;

// One field of every element of an array, e.g. every device's "slot".
template <typename T>
std::vector<T> each(const Json& array, const char* field) {
  std::vector<T> out;
  for (const Json& element : array) out.push_back(element.at(field).get<T>());
  return out;
}

// The device with driver slot `slot` in a report's device list, or null.
const Json* device_in_slot(const Json& report, int slot) {
  for (const Json& d : report["devices"])
    if (d["slot"] == slot) return &d;
  return nullptr;
}

// The bus's streams of one kind ("talk" or "listen"), or of both kinds.
std::vector<Json> streams(const Json& report, const std::string& kind = "") {
  std::vector<Json> out;
  for (const Json& st : report["bus"]["streams"])
    if (kind.empty() || st.at("kind") == kind) out.push_back(st);
  return out;
}

TEST(Kovasim, ThreeDevicesInVirtualTimeAreNamedInOrderWithTheirOwnInterfaces) {
  const Outcome r = run("--virtual --devices 3 --json");
  ASSERT_EQ(r.status, 0) << r.out;
  const Json report = report_of(r);
  EXPECT_EQ(report["control_device"], "OrvaneFirewire") << r.out;
  EXPECT_EQ(each<std::string>(report["devices"], "name"),
            (std::vector<std::string>{"Orvane Firewire0", "Orvane Firewire1", "Orvane Firewire2"}));
  const auto links = each<std::string>(report["devices"], "interface");
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(std::set<std::string>(links.begin(), links.end()).size(), 3u);
  for (const auto& link : links)
    EXPECT_NE(link.find("{2967943c-0e6a-403e-be72-64d703d5ccb3}"), std::string::npos) << link;
  EXPECT_EQ(report["leaks"], 0);
}

TEST(Kovasim, DevicesAreOwnedByTheHostBeforeAndAfterABusReset) {
  const Outcome r =
      run("--virtual --devices 2 --seconds 3 --model quel --model varnisk "
          "--bus-reset-at 1 --json");
  ASSERT_EQ(r.status, 0) << r.out;
  const Json report = report_of(r);
  const Json& devices = report["devices"];
  EXPECT_EQ(each<int>(devices, "slot"), (std::vector<int>{0, 1}));
  EXPECT_EQ(each<uint32_t>(devices, "state"), (std::vector<uint32_t>{1, 1}));
  const auto models = each<std::string>(devices, "model");
  EXPECT_EQ(std::set<std::string>(models.begin(), models.end()),
            (std::set<std::string>{"quel", "varnisk"}));
  const auto guids = each<std::string>(devices, "guid");
  ASSERT_EQ(guids.size(), 2u);
  for (const auto& guid : guids) EXPECT_TRUE(std::regex_match(guid, std::regex("0x[0-9a-f]{16}")));
  EXPECT_NE(guids[0], guids[1]);
  const auto owners = each<std::string>(devices, "owner");
  ASSERT_EQ(owners.size(), 2u);
  for (const auto& owner : owners) {
    ASSERT_TRUE(std::regex_match(owner, std::regex("0x[0-9a-f]{16}"))) << owner;
    const uint64_t value = std::stoull(owner, nullptr, 16);
    EXPECT_EQ(value >> 54, 0x3FFu) << owner;  // the host's bus number, local bus
    EXPECT_NE(value, 0xFFFF000000000000ull) << owner;
  }
  EXPECT_EQ(report["leaks"], 0);
}

TEST(Kovasim, BadArgumentsAreRefusedInOneLine) {
  for (const char* arguments :
       {"--devices 9",
        "--model nosuch",
        "--seconds",
        "--frobnicate",
        "--ppm 1",
        "--ppm 0:x",
        "--ppm 0:2000",
        "--ppm 0:1.5",
        "--devices 2 --ppm 2:10",
        "--stall 1",
        "--stall 1@5",
        "--stall 1@x:1",
        "--stall 1@5:0",
        "--stall 1@-1:1",
        "--stall 1.5@1:1",
        "--stall 9@1:1",
        "--devices 2 --stall 2@1:1",
        "--virtual --hold 1",
        "--virtual --hold x:1",
        "--virtual --hold 1:0",
        "--virtual --hold 1:11",
        "--virtual --hold -1:1",
        "--lose 1",
        "--lose 1:5",
        "--lose 1:5@2",
        "--lose 1:0@2:1",
        "--lose 1:101@2:1",
        "--late 1:x@2:1",
        "--late 1:5@-1:1",
        "--corrupt 1:5@2:0",
        "--corrupt 1.5:5@2:1",
        "--corrupt 9:5@2:1",
        "--devices 2 --lose 2:5@1:1",
        "--devices 1 --late 1:5@1:1",
        "--rate 4@-1",
        "--clock-source 13@1",
        "--master 1",
        "--master 5@1",
        "--buffer-size 512",
        "--buffer-size x@1",
        "--buffer-size -1@1",
        "--nickname 1@2",
        "--nickname 1=a",
        "--nickname 5=a@1",
        "--nickname 1=12345678901234567890123456789012345678901234567890123456789012345@1",
        "--mode",
        "--mode 4",
        "--mode -1",
        "--mode 1.5",
        "--asio",
        "--asio 31",
        "--asio 32769",
        "--asio x",
        "--asio 256.5",
        "--asio-at 1",
        "--asio 256 --asio-at x",
        "--asio 256 --asio-at -1",
        "--tone 1000",
        "--class-drivers --tone 19",
        "--class-drivers --tone 20001",
        "--class-drivers --tone x",
        "--midi",
        "--ac3 5",
        "--class-drivers --ac3 0",
        "--class-drivers --ac3 1.5",
        "--class-drivers --ac3 x",
        "--devices 2 --unplug 3@1",
        "--devices 2 --remove 2@1",
        "--devices 2 --plug quel@1 --unplug 3@2",
        "--devices 2 --replug 1@2",
        "--devices 2 --unplug 1@3 --replug 1@2",
        "--registry /nonexistent-kovasim-folder/reg.txt"}) {
    SCOPED_TRACE(arguments);
    expect_one_line_error(run(arguments));
  }
}

// Each error names what the option takes, as the user would correct it.
TEST(Kovasim, OptionErrorsNameWhatIsValid) {
  const std::pair<const char*, const char*> cases[] = {
      {"--rate 17", "--rate got '17': takes INDEX or INDEX@S, an index from 0 to 6"},
      {"--rate 2@", "an index from 0 to 6 and S seconds after boot"},
      {"--unplug 5@1", "--unplug got '5@1': takes SLOT@S, a slot from 0 to 4"},
      {"--plug quel", "takes MODEL@S, a model (tamberlo, quel, varnisk)"},
      {"--devices 2 --unplug 3@1", "--unplug names slot 3 but the run has devices in slots 0 to 1"},
      {"--devices 2 --ppm 2:10", "takes a slot from 0 to 1"},
      {"--devices 2 --corrupt 3:1@1:1", "--corrupt names slot 3 but only 2 device(s) boot"},
      {"--lose 0:200@1:1", "--lose got '0:200@1:1': takes SLOT:PERCENT@S:D"},
      {"--devices 2 --replug 1@2", "--replug 1@2 needs an earlier --unplug 1@S"},
      {"--lib-set clock=4@1", "takes one of clock_source, rate,"},
      {"--asio-at 1", "--asio-at needs --asio"},
      {"--hold 1:0.1", "--hold needs --virtual"},
      // An event the run ends before would never happen.
      {"--seconds 5 --unplug 1@7",
       "--unplug 1@7 is timed after the run ends (--seconds 5): takes a time of at most 5 s"},
      {"--stall 0@5.5:1 --seconds 5", "--stall 0@5.5:1 is timed after the run ends"},
      {"--virtual --hold 5.5:1 --seconds 5", "--hold 5.5:1 is timed after the run ends"},
      {"--seconds 2 --corrupt 1:5@3:1", "--corrupt 1:5@3:1 is timed after the run ends"},
      {"--seconds 4 --rate 2@4.5", "--rate 2@4.5 is timed after the run ends"},
      {"--seconds 4 --bus-reset-at 9", "--bus-reset-at 9 is timed after the run ends"},
      {"--seconds 4 --asio 512 --asio-at 6", "--asio-at 6 is timed after the run ends"},
      {"--registry /nonexistent-kovasim-folder/reg.txt",
       "its folder /nonexistent-kovasim-folder does not exist"},
  };
  for (const auto& [arguments, named] : cases) {
    SCOPED_TRACE(arguments);
    const Outcome r = run(arguments);
    expect_one_line_error(r);
    EXPECT_NE(r.out.find(named), std::string::npos) << r.out;
  }
  // A slot that a later plug fills is a slot the run has.
  EXPECT_EQ(run("--virtual --devices 1 --seconds 1 --plug quel@0.1 --unplug 1@0.5").status, 0);
  // An event at the run's last moment is made.
  EXPECT_EQ(run("--virtual --devices 2 --seconds 1 --unplug 1@1").status, 0);
}

TEST(Kovasim, HelpPrintsTheUsageTextWithEveryOption) {
  for (const char* flag : {"--help", "-h", "--virtual --help"}) {
    SCOPED_TRACE(flag);
    const Outcome r = run(flag);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kovasim::usage());
  }
  const std::string text = kovasim::usage();
  for (const char* option : {"--devices N",
                             "--model NAME",
                             "--virtual",
                             "--seconds S",
                             "--registry FILE",
                             "--json",
                             "--bus-reset-at S",
                             "--rate INDEX ",
                             "--rate INDEX@S",
                             "--clock-source INDEX ",
                             "--clock-source INDEX@S",
                             "--master SLOT@S",
                             "--buffer-size N@S",
                             "--nickname SLOT=TEXT@S",
                             "--unplug SLOT@S",
                             "--remove SLOT@S",
                             "--plug MODEL@S",
                             "--ppm SLOT:PPM",
                             "--stall SLOT@S:D",
                             "--hold S:D",
                             "--lose SLOT:PERCENT@S:D",
                             "--late SLOT:PERCENT@S:D",
                             "--corrupt SLOT:PERCENT@S:D",
                             "--mode N",
                             "--asio SIZE",
                             "--asio-at S",
                             "--library",
                             "--class-drivers",
                             "--tone HZ",
                             "--midi",
                             "--ac3 N",
                             "--help"})
    EXPECT_NE(text.find(std::string("  ") + option), std::string::npos) << option;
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

TEST(KovasimOptions, TimedSettingsKeepTheirOrderAndBootSettingsTheLastValue) {
  const char* argv[] = {"kovasim",
                        "--rate",
                        "2",
                        "--nickname",
                        "1=At@Home=1@3",
                        "--rate",
                        "4@3",
                        "--clock-source",
                        "5",
                        "--clock-source",
                        "1@2.5",
                        "--master",
                        "1@4",
                        "--buffer-size",
                        "512@1",
                        "--rate",
                        "3"};
  std::string error;
  bool help = false;
  const auto options =
      kovasim::parse_options(int(std::size(argv)), const_cast<char**>(argv), &error, &help);
  ASSERT_TRUE(options) << error;
  EXPECT_EQ(options->rate, 3u);
  EXPECT_EQ(options->clock_source, 5u);
  using Kind = kovasim::Options::Setter::Kind;
  struct Expected {
    Kind kind;
    uint32_t value;
    const char* nickname;
    double at;
    const char* given;
  };
  const Expected expected[] = {{Kind::kNickname, 1, "At@Home=1", 3, "--nickname 1=At@Home=1@3"},
                               {Kind::kRate, 4, "", 3, "--rate 4@3"},
                               {Kind::kClockSource, 1, "", 2.5, "--clock-source 1@2.5"},
                               {Kind::kMaster, 1, "", 4, "--master 1@4"},
                               {Kind::kBufferSize, 512, "", 1, "--buffer-size 512@1"}};
  ASSERT_EQ(options->setters.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].given);
    const auto& setter = options->setters[i];
    EXPECT_EQ(setter.kind, expected[i].kind);
    EXPECT_EQ(setter.value, expected[i].value);
    EXPECT_EQ(setter.nickname, expected[i].nickname);
    EXPECT_DOUBLE_EQ(setter.at, expected[i].at);
    EXPECT_EQ(setter.given, expected[i].given);
  }
}

}  // namespace

namespace {

TEST(Kovasim, DiscoveryNamesEveryChannelAndKeepsTheNickname) {
  const Outcome r = run("--virtual --devices 2 --model tamberlo --model quel --json");
  ASSERT_EQ(r.status, 0) << r.out;
  const Json report = report_of(r);
  const auto nicknames = each<std::string>(report["devices"], "nickname");
  EXPECT_EQ(std::set<std::string>(nicknames.begin(), nicknames.end()),
            (std::set<std::string>{"Tamberlo", "Quel"}));
  // Tamberlo: 8 in, 8 out; Quel: 16 + 2 each way.
  const auto inputs = report["inputs"].get<std::vector<std::string>>();
  EXPECT_EQ(inputs.size(), 8u + 18u);
  for (const char* name : {"Tamberlo Analog 1", "Quel S/PDIF R"})
    EXPECT_NE(std::find(inputs.begin(), inputs.end(), name), inputs.end()) << name;
}

TEST(Kovasim, TheMasterRunsTheRateAndEveryOtherDeviceFollowsIt) {
  const Outcome r = run("--virtual --devices 2 --rate 4 --json");
  ASSERT_EQ(r.status, 0) << r.out;
  const Json report = report_of(r);
  EXPECT_EQ(report["bus"]["master_slot"], 0);
  EXPECT_EQ(report["bus"]["rate_hz"], 96000);
  EXPECT_EQ(each<uint32_t>(report["devices"], "clock_select"),
            (std::vector<uint32_t>{0x40C, 0x408}));
  const auto channels = each<uint32_t>(streams(report), "channel");
  EXPECT_FALSE(channels.empty());
  EXPECT_EQ(std::set<uint32_t>(channels.begin(), channels.end()).size(), channels.size());
}

// The library's bus object in its own process: its cache ends equal to the driver's state, and a
// timed setting shows up once as the change the library detected.
TEST(Kovasim, TheLibraryFollowsTheBusAndReportsEachChangeOnce) {
  struct Case {
    const char* arguments;
    const char* kind;  // the one change expected
    double not_before;
    uint32_t rate_index, clock_source, device_count;
  };
  const Case cases[] = {
      {"--rate 4@3", "clock", 3, 4, 12, 2},
      {"--clock-source 1@3", "sync", 3, 2, 1, 2},
      {"--unplug 1@3", "devices", 3, 2, 12, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const Outcome r = run(std::string("--virtual --devices 2 --library --seconds 10 --json ") +
                          c.arguments);
    ASSERT_EQ(r.status, 0) << r.out;
    const Json report = report_of(r);
    const Json& library = report.at("library");
    const Json& bus = library.at("bus");
    EXPECT_EQ(bus.at("rate_index"), c.rate_index);
    EXPECT_EQ(bus.at("clock_source"), c.clock_source);
    EXPECT_EQ(bus.at("device_count"), c.device_count);
    EXPECT_EQ(bus.at("devices"), report.at("user").at("bus_state").at("devices"))
        << "the same devices as the driver reports";
    const auto kinds = each<std::string>(library.at("changes"), "kind");
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), c.kind), 1) << library.at("changes");
    for (const Json& change : library.at("changes"))
      EXPECT_GT(change.at("time").get<double>(), c.not_before);
  }
}

// The library opened by a program: the client hears every device and then the bus at the open,
// then each later removal before the arrival that follows it, and the library's lists end as the
// driver's device list.
TEST(Kovasim, TheLibraryNotifiesItsClientInOrderAndListsWhatTheMachineHas) {
  const std::string arguments =
      "--virtual --devices 2 --library --unplug 1@3 --plug quel@6 --seconds 12 --json";
  const Outcome r = run(arguments);
  ASSERT_EQ(r.status, 0) << r.out;
  const Json report = report_of(r);
  const Json& library = report.at("library");
  const Json& notes = library.at("notifications");
  ASSERT_GE(notes.size(), 5u) << notes;
  const auto kinds = each<int>(notes, "kind");

  // At the open: 2 per device in the driver's order, 4, then the first comparison's updates.
  EXPECT_EQ(notes[0].at("device"), "0x0a5c9e0100402200");
  EXPECT_EQ(notes[1].at("device"), "0x0a5c9e0100001100");
  EXPECT_EQ(kinds[2], 4);
  EXPECT_EQ(notes[2].at("bus"), "OrvaneFirewire");
  const std::vector<int> updates{9, 8, 11, 12, 10, 13, 14};
  ASSERT_GT(kinds.size(), 3 + updates.size());
  EXPECT_EQ(std::vector<int>(kinds.begin() + 3, kinds.begin() + 3 + updates.size()), updates);
  const double opened = notes[0].at("time").get<double>();
  EXPECT_LT(opened, 3.0);

  // Later: the unplugged device's removal, then the plugged one's arrival.
  std::vector<std::pair<int, std::string>> later;
  for (const Json& note : notes)
    if (note.at("time").get<double>() > 3.0 && note.contains("device"))
      later.emplace_back(note.at("kind").get<int>(), note.at("device").get<std::string>());
  EXPECT_EQ(later, (std::vector<std::pair<int, std::string>>{{1, "0x0a5c9e0100001100"},
                                                             {2, "0x0a5c9e0100402201"}}));
  for (const Json& note : notes)
    EXPECT_GE(note.at("time").get<double>(), opened) << note;

  // The lists at the end: one bus, its devices in GUID order, as the driver lists them.
  ASSERT_EQ(library.at("lists").size(), 1u) << library.at("lists");
  const Json& listed = library.at("lists")[0];
  EXPECT_EQ(listed.at("bus"), "OrvaneFirewire");
  auto driver = each<std::string>(report.at("user").at("bus_state").at("devices"), "guid64");
  std::sort(driver.begin(), driver.end());
  EXPECT_EQ(listed.at("devices").get<std::vector<std::string>>(), driver);
  EXPECT_EQ(report.at("leaks"), 0);
  EXPECT_EQ(run(arguments).out, r.out) << "virtual time replays";
}

// Every bus setter by its name, through the library's facade: a change is sent and its value ends
// in the library's cache, a value already there sends nothing, and a refused one is listed among
// the errors with the library's failure.
TEST(Kovasim, TheLibrarySettersReachTheBusAndRefusalsAreListed) {
  const Outcome r = run(
      "--virtual --devices 2 --seconds 11 --json --lib-set rate=1@2 --lib-set buffer_size=256@2.5"
      " --lib-set op_mode=2@3 --lib-set clock_source=12@3.5 --lib-set buffer_size=16@4"
      " --lib-set op_mode=9@4.5 --lib-set speaker_config=out:0x3F@5 --lib-set wdm=0@5.5"
      " --lib-set master=1@6 --lib-set state:1=1@9");
  ASSERT_EQ(r.status, 0) << r.out;
  const Json report = report_of(r);
  const Json& library = report.at("library");
  EXPECT_EQ(each<std::string>(library.at("sets"), "result"),
            (std::vector<std::string>{"ok", "ok", "ok", "no change", "io_size() exception",
                                      "(set)_op_mode exception", "ok", "ok", "ok", "ok"}))
      << library.at("sets");
  EXPECT_EQ(library.at("errors").get<std::vector<std::string>>(),
            (std::vector<std::string>{"--lib-set buffer_size=16@4: io_size() exception",
                                      "--lib-set op_mode=9@4.5: (set)_op_mode exception"}));
  const Json& bus = library.at("bus");
  EXPECT_EQ(bus.at("rate_index"), 1);
  // The driver rounds the size to what its streams can take.
  EXPECT_EQ(bus.at("buffer_size"), report.at("user").at("bus_state").at("buffer_size"));
  EXPECT_NE(bus.at("buffer_size"), 512);
  EXPECT_EQ(bus.at("op_mode"), 2);
  EXPECT_EQ(bus.at("clock_source"), 12);
  EXPECT_EQ(bus.at("speaker")[1].at("mask"), 0x3F);
  EXPECT_EQ(bus.at("wdm"), false);
  const Json* second = device_in_slot(report, 1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(bus.at("master_guid"), second->at("guid"));
  EXPECT_EQ(bus.at("devices"), report.at("user").at("bus_state").at("devices"));
  const auto kinds = each<std::string>(library.at("changes"), "kind");
  for (const char* kind : {"clock", "io_size", "op_mode", "speaker", "master"})
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end())
        << kind << " in " << library.at("changes");
}

// ThreadSanitizer runs the simulation several times slower than the other builds.
#if defined(__SANITIZE_THREAD__)
constexpr auto kFiveDeviceWallBudget = std::chrono::seconds(60);
#else
constexpr auto kFiveDeviceWallBudget = std::chrono::seconds(20);
#endif

// The audio class driver on the bus driver's audio node: one filter with its categories, two data
// pins and their bridges, and the stereo mask; the MIDI driver's filters come after it; without
// the option no filter is reported.
TEST(Kovasim, TheClassDriversShowTheAudioFilter) {
  const Outcome r = run("--virtual --devices 1 --class-drivers --seconds 6 --json");
  EXPECT_EQ(r.status, 0) << r.out;
  const Json report = report_of(r);
  EXPECT_EQ(report.at("leaks"), 0);
  const Json& filters = report.at("filters");
  ASSERT_GE(filters.size(), 1u) << filters;
  EXPECT_FALSE(filters[0].contains("reference"));  // the audio filter is no port-class filter
  const Json& audio = filters[0];
  EXPECT_EQ(audio.at("name"), "Orvane Firewire");
  EXPECT_EQ(audio.at("categories"), (Json{"AUDIO", "RENDER", "CAPTURE"}));
  EXPECT_EQ(each<std::string>(audio.at("pins"), "data_flow"),
            (std::vector<std::string>{"in", "out", "out", "in"}));
  EXPECT_EQ(each<std::string>(audio.at("pins"), "communication"),
            (std::vector<std::string>{"sink", "bridge", "sink", "bridge"}));
  EXPECT_EQ(each<int>(audio.at("pins"), "instances"), (std::vector<int>{1, 0, 1, 0}));
  EXPECT_EQ(audio.at("speaker_mask"), 3);

  const Outcome without = run("--virtual --devices 1 --seconds 1 --json");
  EXPECT_EQ(without.status, 0) << without.out;
  EXPECT_TRUE(report_of(without).at("filters").empty());
}

// A one-second run: the user process opens the driver once it has settled, though the run ended
// while the driver still answered busy; the text report names each device as the panel does.
TEST(Kovasim, AShortRunOpensTheDriverAndNamesItsDevicesByModelAndNickname) {
  for (const char* devices : {"--devices 1", "--devices 2"}) {
    SCOPED_TRACE(devices);
    const Outcome r = run(std::string("--virtual --seconds 1 ") + devices);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("failed: open"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("user process: rate index"), std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\ndevice Tamberlo \"Tamberlo\" \\(Orvane Firewire[01]\\)\n")))
        << r.out;
  }
  const Outcome two = run("--virtual --seconds 1 --devices 2");
  EXPECT_TRUE(std::regex_search(
      two.out, std::regex("\ndevice Quel \"Quel\" \\(Orvane Firewire[01]\\)\n")))
      << two.out;
}

// The MIDI driver on each device's MIDI nodes: one filter per device MIDI port and direction,
// named by its interface's friendly name, with the render or capture pins of a DirectMusic port.
TEST(Kovasim, TheClassDriversShowOneFilterPerMidiPortWithItsName) {
  const Outcome r = run(
      "--virtual --devices 2 --model tamberlo --model varnisk --class-drivers --seconds 6 --json");
  ASSERT_EQ(r.status, 0) << r.out;
  const Json report = report_of(r);
  EXPECT_EQ(report.at("leaks"), 0);
  std::map<std::string, std::string> names;  // reference string -> name
  for (const Json& f : report.at("filters")) {
    if (!f.contains("reference")) continue;
    names[f.at("reference").get<std::string>()] = f.at("name").get<std::string>();
    const bool render = f.at("reference").get<std::string>().find("_OUT") != std::string::npos;
    EXPECT_EQ(f.at("categories"), (render ? Json{"AUDIO", "RENDER"} : Json{"AUDIO", "CAPTURE"}));
    EXPECT_EQ(each<int>(f.at("pins"), "instances"),
              (render ? std::vector<int>{4, 8, 0} : std::vector<int>{0, 4}));
  }
  EXPECT_EQ(names, (std::map<std::string, std::string>{
                       {"D0_IN1_Orvane", "Orvane Firewire MIDI"},
                       {"D0_OUT1_Orvane", "Orvane Firewire MIDI"},
                       {"D2_IN1_Orvane", "Varnisk Control Port"},
                       {"D2_IN2_Orvane", "Varnisk MIDI Port"},
                       {"D2_OUT1_Orvane", "Varnisk Control Port"},
                       {"D2_OUT2_Orvane", "Varnisk MIDI Port"},
                   }));
}

// An application sends a note every 10 ms on the first MIDI output port and reads the notes back
// on the first input port while the devices loop their MIDI back: every note back in order, the
// device's MIDI paced, and a second run the same to the byte.
TEST(Kovasim, MidiNotesComeBackInOrderThroughTheFirstPortsAndRunsRepeat) {
  const std::string arguments =
      "--virtual --devices 2 --model tamberlo --model varnisk --class-drivers --midi --seconds 10 "
      "--json";
  const Outcome r = run(arguments);
  ASSERT_EQ(r.status, 0) << r.out;
  const Json report = report_of(r);
  EXPECT_EQ(report.at("leaks"), 0);
  const Json& midi = report.at("midi_app");
  std::vector<std::pair<std::string, std::string>> ports;
  for (const Json& p : midi.at("ports"))
    ports.emplace_back(p.at("direction").get<std::string>(), p.at("name").get<std::string>());
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<std::pair<std::string, std::string>>{
                       {"in", "Orvane Firewire MIDI"},
                       {"in", "Varnisk Control Port"},
                       {"in", "Varnisk MIDI Port"},
                       {"out", "Orvane Firewire MIDI"},
                       {"out", "Varnisk Control Port"},
                       {"out", "Varnisk MIDI Port"},
                   }));
  const uint64_t sent = midi.at("sent").get<uint64_t>();
  EXPECT_GT(sent, 300u);  // about 100 a second once the streams carry packets
  EXPECT_EQ(midi.at("received").get<uint64_t>(), sent);
  EXPECT_EQ(midi.at("lost"), 0);
  EXPECT_EQ(midi.at("out_of_order"), 0);
  EXPECT_LT(midi.at("latency_ms_max").get<double>(), 50.0);
  EXPECT_EQ(midi.at("ok"), true);
  uint64_t bytes_in = 0;
  for (const Json& d : report.at("devices")) {
    EXPECT_EQ(d.at("midi").at("pace_errors"), 0);
    EXPECT_EQ(d.at("midi").at("slot_errors"), 0);
    bytes_in += d.at("midi").at("bytes_in").get<uint64_t>();
  }
  EXPECT_EQ(bytes_in, 3 * sent);  // each note's three bytes reached a device once
  size_t midi_filters = 0;
  for (const Json& f : report.at("filters")) midi_filters += f.contains("reference");
  EXPECT_EQ(midi_filters, 6u);

  const Outcome again = run(arguments);
  EXPECT_EQ(again.out, r.out);
}

TEST(Kovasim, AToneThroughTheAudioFilterComesBackWholeAtTheBusRate) {
  struct Case {
    const char* arguments;
    double rate;
    int streams;         // devices the two channels travel over
    double seconds_out;  // written at least; spreading over two devices costs one rebuild
  };
  // A master crystal off nominal: the slaved device ran on its own crystal until it locked, so its
  // stream brought other frame counts than the master's meanwhile; the capture is kept in step.
  // After AC-3 bursts the tone starts on a driver already streaming: a slaved device that had
  // run ahead before it locked once sent its looped-back frames a packet late from then on. With
  // three devices both channels go to slaved devices, which mute their outputs until they lock:
  // the first frames written never come back, and the round trip is still the true one.
  // The AC-3 bursts play first, within the run's seconds.
  const Case cases[] = {{"--seconds 10 --devices 1", 48000, 1, 4},
                        {"--seconds 10 --devices 1 --rate 1", 44100, 1, 4},
                        {"--seconds 10 --devices 2", 48000, 2, 2.5},
                        {"--seconds 16 --devices 2 --ac3 10", 48000, 2, 2.5},
                        {"--seconds 10 --devices 3", 48000, 2, 2.5},
                        {"--seconds 10 --devices 2 --ppm 0:200", 48000, 2, 2.5},
                        // A host that holds the whole machine for less than the application
                        // keeps queued costs nothing: the late DPCs catch up every cycle.
                        {"--seconds 10 --devices 1 --hold 6:0.05", 48000, 1, 4},
                        {"--seconds 10 --devices 2 --hold 6:0.05", 48000, 2, 2.5}};
  std::vector<std::future<Outcome>> runs;
  for (const Case& c : cases)
    runs.push_back(std::async(std::launch::async, run,
                              std::string("--virtual --class-drivers --tone 1000 --json ") +
                                  c.arguments));
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.arguments);
    const Outcome r = runs[i].get();
    EXPECT_EQ(r.status, 0) << r.out;
    const Json report = report_of(r);
    EXPECT_EQ(report.at("leaks"), 0);
    const Json& tone = report.at("tone");
    EXPECT_EQ(tone.at("rate_hz"), c.rate);
    EXPECT_EQ(tone.at("streams"), c.streams);
    // The first writes wait while the driver finishes its boot-time reconfiguration.
    EXPECT_GT(tone.at("frames_out").get<double>(), c.seconds_out * c.rate);
    EXPECT_GT(tone.at("frames_in").get<double>(), 5 * c.rate);
    EXPECT_NEAR(tone.at("frequency_hz").get<double>(), 1000.0, 0.01);
    EXPECT_NEAR(tone.at("level_dbfs").get<double>(), -6.02, 0.01);
    EXPECT_EQ(tone.at("glitches"), 0);
    // The round trip is the application's queue, give or take a buffer and the way through the
    // driver and the devices.
    const double latency = tone.at("latency_ms").get<double>();
    const double queue = tone.at("queue_ms").get<double>();
    EXPECT_GT(latency, queue - 15);
    EXPECT_LT(latency, queue + 15);
    EXPECT_EQ(tone.at("ok"), true);
    // Both channels come back together, on one device or spread over two.
    EXPECT_EQ(tone.at("channel_skew_frames"), Json::array({0, 0}));
    for (const Json& d : report.at("devices")) EXPECT_EQ(d.at("rx_check").at("faults"), 0);
    // The application always had buffers queued in time.
    for (const char* side : {"render_starved", "capture_overrun"})
      EXPECT_EQ(report.at("bus").at(side), (Json{{"frames", 0}, {"gaps", 0}})) << side;
  }
}

// A host that holds the machine for longer than the tone's queue lasts (200 ms each way): the
// driver counts the render frames it sent as silence and the captured frames it had no buffer
// for, one gap each way, no longer than the hold; the silence that came back is a dropout with
// its time and length, shorter than a buffer or not. After a short one the render stream may play
// on a few frames late: the stretches are judged apart, no glitch.
TEST(Kovasim, AHoldLongerThanTheToneQueueIsCountedAndItsSilenceReported) {
  struct Case {
    double hold_s;
    int gaps;  // each way, and dropouts
    bool shorter_than_a_buffer;
  };
  const Case cases[] = {{0.15, 0, false}, {0.195, 1, true}, {0.22, 1, false}};
  std::vector<std::future<Outcome>> runs;
  for (const Case& c : cases)
    runs.push_back(std::async(std::launch::async, run,
                              "--virtual --devices 2 --class-drivers --tone 1000 --seconds 14 "
                              "--json --hold 9:" + std::to_string(c.hold_s)));
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.hold_s);
    const Outcome r = runs[i].get();
    const Json report = report_of(r);
    EXPECT_EQ(report.at("leaks"), 0);
    const Json& tone = report.at("tone");
    ASSERT_EQ(tone.at("queue_ms"), 200);  // the holds above are chosen around it
    for (const char* side : {"render_starved", "capture_overrun"}) {
      const Json& counted = report.at("bus").at(side);
      EXPECT_EQ(counted.at("gaps"), c.gaps) << side;
      EXPECT_EQ(counted.at("frames").get<double>() > 0, c.gaps != 0) << side;
      EXPECT_LE(counted.at("frames").get<double>(), c.hold_s * 48000) << side;
    }
    EXPECT_EQ(tone.at("glitches"), 0);
    EXPECT_EQ(tone.at("stretches"), c.gaps + 1);
    EXPECT_EQ(tone.at("ok"), c.gaps == 0) << tone;
    EXPECT_EQ(WEXITSTATUS(r.status), c.gaps == 0 ? 0 : 1) << r.out;
    EXPECT_EQ(tone.at("dropouts"), c.gaps);
    if (c.gaps == 0) continue;
    ASSERT_EQ(tone.at("interruptions").size(), 1u) << tone;
    const Json& dropout = tone.at("interruptions")[0];
    EXPECT_EQ(dropout.at("cause"), "silence came back");
    const double frames = dropout.at("frames").get<double>();
    EXPECT_GT(frames, 0);
    EXPECT_EQ(frames < 480, c.shorter_than_a_buffer) << dropout;
    // Its time: once the queue ran dry in the hold; as long as its frames.
    const double from = dropout.at("from_s").get<double>();
    EXPECT_GT(from, 9.0);
    EXPECT_LT(from, 9.0 + c.hold_s + 0.1);
    EXPECT_NEAR(dropout.at("to_s").get<double>() - from, frames / 48000, 1e-6);
  }
}

// Three devices at 176.4 kHz need more bandwidth than a bus cycle carries: the bus refuses the
// last streams, and the run says so instead of leaving a device silently without streams.
TEST(Kovasim, ABandwidthRefusalIsSaid) {
  const Outcome r =
      run("--virtual --model tamberlo --model varnisk --model quel --rate 5 --seconds 3");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("kovasim: the bus refused "), std::string::npos) << r.out;
  const Outcome fits = run("--virtual --devices 1 --model quel --rate 5 --seconds 3");
  EXPECT_EQ(fits.out.find("bandwidth"), std::string::npos) << fits.out;
}

TEST(Kovasim, AToneBrokenByAStalledDeviceFailsTheRun) {
  const Outcome r =
      run("--virtual --devices 1 --class-drivers --tone 1000 --seconds 8 --stall 0@6:0.5 --json");
  EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.out;
  const Json report = report_of(r);
  EXPECT_EQ(report.at("leaks"), 0);
  const Json& tone = report.at("tone");
  EXPECT_EQ(tone.at("ok"), false);
  // The silence while the stream stalled is a dropout, reported with its times, or damage inside a
  // stretch.
  EXPECT_TRUE(tone.at("glitches").get<double>() > 0 || tone.at("found") == false ||
              tone.at("dropouts").get<double>() > 0)
      << tone;
  const Outcome text =
      run("--virtual --devices 1 --class-drivers --tone 1000 --seconds 8 --stall 0@6:0.5");
  EXPECT_TRUE(std::regex_search(text.out, std::regex("tone 1000.00 Hz at 48000 Hz: .*"
                                                      "\\((missing|broken)\\)")))
      << text.out;
}

// The tone application follows its device as a Windows application does: it hears the audio
// filter's interface go with the device and come back, reopens its pins and judges each stretch
// of tone on its own; the interruption is reported with its times.
TEST(Kovasim, AToneReopensAfterItsDeviceCameBackAndJudgesEachStretch) {
  const Outcome r = run_within(300, "--virtual --devices 1 --class-drivers --tone 997 --seconds 24 "
                                    "--unplug 0@8 --replug 0@10 --json");
  EXPECT_EQ(r.status, 0) << r.out;
  const Json report = report_of(r);
  EXPECT_EQ(report.at("leaks"), 0);
  const Json& tone = report.at("tone");
  EXPECT_EQ(tone.at("ok"), true) << tone;
  EXPECT_EQ(tone.at("stretches"), 2);
  EXPECT_EQ(tone.at("stretches_judged"), 2);
  EXPECT_EQ(tone.at("dropouts"), 0);
  ASSERT_EQ(tone.at("interruptions").size(), 1u) << tone;
  const Json& gone = tone.at("interruptions")[0];
  EXPECT_EQ(gone.at("cause"), "the audio filter went");
  EXPECT_GT(gone.at("from_s").get<double>(), 8);
  EXPECT_GT(gone.at("to_s").get<double>(), gone.at("from_s").get<double>());
  EXPECT_NEAR(tone.at("frequency_hz").get<double>(), 997.0, 0.01);
}

// The library client waits for each request's time in steps of at least a millisecond: a wait for
// the last fraction of one slept 0 ms, which only yields, and stopped the virtual clock for good
// (every timed event and every pin request with it).
TEST(Kovasim, LibraryRequestsDueBetweenMillisecondsComeAndTheRunEnds) {
  const Outcome r = run_within(120, "--virtual --devices 1 --library --lib-read 0:0:4@2.0004 "
                                    "--lib-read 0:0:4@2.5004 --lib-read 0:0:4@3.0007 --seconds 4 "
                                    "--json");
  ASSERT_EQ(r.status, 0) << "killed or failed: " << r.out;
  const Json reads = report_of(r).at("library").at("reads");
  ASSERT_EQ(reads.size(), 3u) << reads;
  for (const Json& read : reads) EXPECT_EQ(read.at("result"), "ok") << read;
}

// Without --seconds the run lasts past its last timed request, so that a library request or an
// unplug late in the run is made and shows; with a --seconds too short, a library request says it
// was not made.
TEST(Kovasim, TimedRequestsPastTheDefaultLengthAreMadeOrSaidToBeMissed) {
  auto full = std::async(std::launch::async, run_within, 300,
                         "--virtual --devices 2 --lib-read 0:0:4@7 --unplug 1@8 --json");
  auto cut = std::async(std::launch::async, run_within, 300,
                        "--virtual --devices 1 --lib-read 0:0:4@2 --lib-set rate=1@6 --seconds 4 "
                        "--json");
  const Outcome r = full.get();
  ASSERT_EQ(r.status, 0) << r.out;
  const Json report = report_of(r);
  ASSERT_EQ(report.at("library").at("reads").size(), 1u);
  EXPECT_EQ(report.at("library").at("reads")[0].at("result"), "ok");
  ASSERT_EQ(report.at("devices").size(), 1u);
  EXPECT_EQ(report.at("devices")[0].at("slot"), 0);

  const Outcome c = cut.get();
  const Json library = report_of(c).at("library");
  ASSERT_EQ(library.at("reads").size(), 1u);
  EXPECT_EQ(library.at("reads")[0].at("result"), "ok");
  ASSERT_EQ(library.at("sets").size(), 1u);
  EXPECT_EQ(library.at("sets")[0].at("result"), "not made: the run ended first");
}

// Bursts written to the AC-3 filter arrive whole and byte for byte on the device's S/PDIF
// channels, which the close switches off again; without a device with an AC-3 output the run
// fails and says why.
TEST(Kovasim, Ac3BurstsReachTheSpdifChannelsWhole) {
  const Outcome r =
      run("--virtual --devices 1 --model quel --class-drivers --ac3 200 --seconds 14 --json");
  EXPECT_EQ(r.status, 0) << r.out;
  const Json report = report_of(r);
  EXPECT_EQ(report.at("leaks"), 0);
  const Json& ac3 = report.at("ac3");
  EXPECT_EQ(ac3.at("bursts_sent"), 200);
  EXPECT_EQ(ac3.at("bursts_whole"), 200);
  EXPECT_EQ(ac3.at("bursts_broken"), 0);
  EXPECT_EQ(ac3.at("bytes_mismatched"), 0);
  EXPECT_EQ(ac3.at("ac3_enable_open"), 3);
  EXPECT_EQ(ac3.at("ac3_enable_closed"), 0);
  EXPECT_EQ(ac3.at("ok"), true);

  const Outcome none =
      run("--virtual --devices 1 --model tamberlo --class-drivers --ac3 5 --seconds 8 --json");
  EXPECT_EQ(WEXITSTATUS(none.status), 1) << none.out;
  const Json failed = report_of(none);
  EXPECT_EQ(failed.at("ac3").at("ok"), false);
  EXPECT_NE(failed.at("ac3").at("error").get<std::string>().find("AC-3 filter"), std::string::npos);
}

// The AC-3 application follows its device as the tone does: the filter goes with the unplugged
// device, the pin closes and opens again once it is back, and the bursts go on from the first
// that was not played; each opening's bursts are on the S/PDIF channel byte for byte.
TEST(Kovasim, Ac3BurstsGoOnAfterTheirDeviceCameBack) {
  const Outcome r = run_within(300, "--virtual --devices 1 --model quel --class-drivers --ac3 300 "
                                    "--seconds 25 --unplug 0@8 --replug 0@10 --json");
  EXPECT_EQ(r.status, 0) << r.out;
  const Json report = report_of(r);
  EXPECT_EQ(report.at("leaks"), 0);
  const Json& ac3 = report.at("ac3");
  EXPECT_EQ(ac3.at("ok"), true) << ac3;
  EXPECT_EQ(ac3.at("bursts_sent"), 300);
  EXPECT_EQ(ac3.at("bytes_mismatched"), 0);
  EXPECT_GE(ac3.at("bursts_whole").get<int>() + ac3.at("bursts_cut").get<int>(), 300);
  EXPECT_EQ(ac3.at("ac3_enable_closed"), 0);
  ASSERT_EQ(ac3.at("interruptions").size(), 1u) << ac3;
  const Json& gone = ac3.at("interruptions")[0];
  EXPECT_EQ(gone.at("cause"), "the AC-3 filter went");
  EXPECT_GT(gone.at("from_s").get<double>(), 8);
  EXPECT_GT(gone.at("to_s").get<double>(), gone.at("from_s").get<double>());
}


// The tone and the MIDI notes in one run: each application takes its steps in turn, and both
// follow the device through an unplug and replug; each check holds. The progress lines carry
// each application's own figures.
TEST(Kovasim, ToneAndMidiRunTogetherAndBothComeBackAfterAReplug) {
  Outcome r = run_within(300, "--virtual --devices 1 --model tamberlo --class-drivers "
                              "--tone 997 --midi --seconds 24 --unplug 0@8 --replug 0@10 "
                              "--json --progress");
  EXPECT_EQ(r.status, 0) << r.out;
  const auto progress = take_progress(r);
  ASSERT_GE(progress.size(), 20u);
  for (const auto& line : progress) {
    SCOPED_TRACE(line.at("t"));
    ASSERT_TRUE(line.count("tone_s") && line.count("tone_gave_up") && line.count("midi_s") &&
                line.count("midi_gave_up"));
    EXPECT_EQ(line.at("app_s"), line.at("midi_s"));  // the last application's, as before
  }
  const auto& last = progress.back();
  EXPECT_GT(last.at("tone_s"), 5);
  EXPECT_GT(last.at("midi_s"), 5);
  EXPECT_NE(last.at("tone_s"), last.at("midi_s"));
  const Json report = report_of(r);
  EXPECT_EQ(report.at("leaks"), 0);
  const Json& tone = report.at("tone");
  EXPECT_EQ(tone.at("ok"), true) << tone;
  EXPECT_EQ(tone.at("stretches_judged"), 2) << tone;
  EXPECT_NEAR(tone.at("frequency_hz").get<double>(), 997.0, 0.01);
  const Json& midi = report.at("midi_app");
  EXPECT_EQ(midi.at("ok"), true) << midi;
  ASSERT_EQ(midi.at("interruptions").size(), 1u) << midi;
  const Json& gone = midi.at("interruptions")[0];
  // Not before the unplug; the read in flight may fail at its very instant.
  EXPECT_GE(gone.at("from_s").get<double>(), 8);
  // Back with time to spare, notes going out before the unplug and after (100 a second).
  EXPECT_GT(gone.at("to_s").get<double>(), gone.at("from_s").get<double>());
  EXPECT_LT(gone.at("to_s").get<double>(), 22);
  EXPECT_GT(midi.at("sent").get<double>(), 500);
}

TEST(Kovasim, FiveDevicesStartEveryListenStreamOnOneCycle) {
  const auto wall = std::chrono::steady_clock::now();
  const Outcome r =
      run("--virtual --seconds 3 --json --model tamberlo --model tamberlo "
          "--model tamberlo --model tamberlo --model tamberlo");
  EXPECT_LT(std::chrono::steady_clock::now() - wall, kFiveDeviceWallBudget);
  ASSERT_EQ(r.status, 0) << r.out;
  const Json report = report_of(r);
  EXPECT_EQ(each<uint32_t>(report["devices"], "state"), std::vector<uint32_t>(5, 1));
  std::set<uint64_t> cycles;
  size_t listen = 0;
  for (const Json& s : streams(report, "listen")) {
    ++listen;
    EXPECT_EQ(s["started"], true) << s;
    cycles.insert(s["start_cycle"].get<uint64_t>());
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
    runs.push_back(
        std::async(std::launch::async, run,
                   std::string("--virtual --devices 3 --seconds 20 --json ") + c.crystals));
  std::array<int64_t, std::size(cases)> master_data{};
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.crystals);
    const Outcome r = runs[i].get();
    ASSERT_EQ(r.status, 0) << r.out;
    const Json report = report_of(r);
    const auto checks = each<Json>(report["devices"], "rx_check");
    ASSERT_EQ(checks.size(), 3u);
    for (const Json& check : checks) {
      EXPECT_GT(check["data_packets"], 0u) << check;
      EXPECT_EQ(check["faults"], 0u) << check;
    }
    master_data[i] = checks[0]["data_packets"].get<int64_t>();
    const auto all_streams = streams(report);
    ASSERT_FALSE(all_streams.empty());
    for (const Json& st : all_streams) {
      EXPECT_EQ(st["started"], true) << st;
      EXPECT_GT(st["packets"], 0u) << st;
      EXPECT_EQ(st["dropped"], 0u) << st;
    }
    const auto counters = report["bus"]["counters"].get<std::vector<uint32_t>>();
    ASSERT_EQ(counters.size(), 5u);
    EXPECT_EQ(std::vector<uint32_t>(counters.begin(), counters.begin() + 4),
              std::vector<uint32_t>(4, 0));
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
    const Json report = report_of(r);
    const auto all_streams = streams(report);
    EXPECT_EQ(all_streams.size(), 6u);
    for (const Json& st : all_streams) {
      EXPECT_EQ(st["started"], true) << st;
      EXPECT_GT(st["packets"], 0u) << st;
    }
    const auto checks = each<Json>(report["devices"], "rx_check");
    ASSERT_EQ(checks.size(), 2u);
    for (const Json& check : checks) {
      EXPECT_GT(check["data_packets"], 0u) << check;
      EXPECT_EQ(check["faults_since_start"], 0u) << check;
    }
    // Nothing sends MIDI here: the counts are there, and no byte is out of place.
    const auto midi = each<Json>(report["devices"], "midi");
    ASSERT_EQ(midi.size(), 2u);
    for (const Json& m : midi) {
      for (const char* key : {"bytes_in", "bytes_out", "pace_errors", "slot_errors"})
        EXPECT_TRUE(m[key].is_number_unsigned()) << key << " " << m;
      EXPECT_EQ(m["pace_errors"], 0u) << m;
      EXPECT_EQ(m["slot_errors"], 0u) << m;
    }
    EXPECT_TRUE(report["talk_restarts"].is_number_unsigned());
    EXPECT_EQ(report["leaks"], 0);
  }
  const auto expiries = [](const Outcome& r) {
    const Json counters = report_of(r)["bus"]["counters"];
    return counters.is_array() && !counters.empty() ? counters[0].get<uint64_t>() : ~0ull;
  };
  const auto one = [](const Outcome& r, const char* key) {
    const Json value = report_of(r)[key];
    return value.is_number_unsigned() ? value.get<uint64_t>() : ~0ull;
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

// Packets lost, late and corrupted on two devices: each counted under its device and in the
// total, the driver streaming again once they end, and a second run the same to the byte.
TEST(Kovasim, PacketFaultsAreCountedAndReplayAndTheStreamsOutliveThem) {
  const std::string arguments =
      "--virtual --devices 2 --seconds 10 --json --lose 1:5@5:2 --late 0:5@5:2 "
      "--corrupt 1:2@6:1";
  std::vector<std::future<Outcome>> runs;
  for (int i = 0; i < 2; ++i) runs.push_back(std::async(std::launch::async, run, arguments));
  const Outcome first = runs[0].get();
  const Outcome second = runs[1].get();
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(second.out, first.out);
  const Json report = report_of(first);
  const auto faults = each<Json>(report["devices"], "packet_faults");
  ASSERT_EQ(faults.size(), 2u);
  // Slot order: device 0 had late packets only, device 1 lost and corrupted ones.
  EXPECT_GT(faults[0]["late"], 100u) << faults[0];
  EXPECT_EQ(faults[0]["lost"], 0u);
  EXPECT_EQ(faults[0]["corrupted"], 0u);
  EXPECT_GT(faults[1]["lost"], 100u) << faults[1];
  EXPECT_GT(faults[1]["corrupted"], 10u) << faults[1];
  EXPECT_EQ(faults[1]["late"], 0u);
  const Json& total = report["packet_faults"];
  for (const char* key : {"lost", "late", "corrupted"})
    EXPECT_EQ(total[key], faults[0][key].get<uint64_t>() + faults[1][key].get<uint64_t>()) << key;
  for (const Json& st : streams(report)) EXPECT_EQ(st["started"], true) << st;
  EXPECT_EQ(report["leaks"], 0);
}

TEST(Kovasim, AnUnpluggedDeviceLeavesAndTheOthersStreamAgain) {
  const Outcome r = run("--virtual --devices 3 --seconds 8 --unplug 1@3 --json");
  ASSERT_EQ(r.status, 0) << r.out;
  const Json report = report_of(r);
  EXPECT_EQ(each<int>(report["devices"], "slot"), (std::vector<int>{0, 2}));
  for (const Json& s : streams(report, "listen")) EXPECT_EQ(s["started"], true) << s;
  EXPECT_EQ(report["leaks"], 0);
}

TEST(Kovasim, APluggedDeviceIsClaimedDiscoveredAndStreams) {
  const Outcome r = run("--virtual --devices 1 --seconds 8 --plug varnisk@3 --json");
  ASSERT_EQ(r.status, 0) << r.out;
  const Json report = report_of(r);
  EXPECT_EQ(each<uint32_t>(report["devices"], "state"), (std::vector<uint32_t>{1, 1}));
  const auto nicknames = each<std::string>(report["devices"], "nickname");
  EXPECT_NE(std::find(nicknames.begin(), nicknames.end(), "Varnisk"), nicknames.end());
  for (const Json& s : streams(report, "listen")) EXPECT_EQ(s["started"], true) << s;
}

TEST(Kovasim, ARateChangeAcrossBandsStopsFirstAndOneWithinOnlyRebuilds) {
  // Across bands: the stop waits 2 s per active device for the audio child to go.
  const Outcome across = run("--virtual --devices 2 --seconds 12 --rate 4@3 --json");
  ASSERT_EQ(across.status, 0) << across.out;
  EXPECT_EQ(report_of(across)["bus"]["rate_hz"], 96000);
  const Outcome within = run("--virtual --devices 2 --seconds 8 --rate 1@3 --json");
  ASSERT_EQ(within.status, 0) << within.out;
  EXPECT_EQ(report_of(within)["bus"]["rate_hz"], 44100);
  // A request back to the running rate while another is pending still counts.
  const Outcome back = run("--virtual --devices 2 --seconds 12 --rate 4@3 --rate 2@3.05 --json");
  ASSERT_EQ(back.status, 0) << back.out;
  EXPECT_EQ(report_of(back)["bus"]["rate_hz"], 48000);
  for (const auto* r : {&across, &within, &back})
    for (const Json& s : streams(report_of(*r), "listen")) EXPECT_EQ(s["started"], true) << s;
}

}  // namespace

namespace {

TEST(Kovasim, ChildNodesFollowTheDevicesMidiPortsAndTheMaster) {
  const Outcome r = run("--virtual --devices 2 --model tamberlo --model tamberlo --json");
  ASSERT_EQ(r.status, 0) << r.out;
  const Json report = report_of(r);
  const auto ids = each<std::string>(report["children"], "hardware_id");
  auto count = [&](const std::string& id) { return std::count(ids.begin(), ids.end(), id); };
  EXPECT_EQ(count("OrvaneFirewire\\MidiIn"), 2);  // one per device with MIDI ports
  EXPECT_EQ(count("OrvaneFirewire\\MidiOut"), 2);
  EXPECT_EQ(count("OrvaneFirewire\\Audio&Adapter01"), 1);  // one, on the clock master
  const Json& render = report["routing"]["render"];
  EXPECT_EQ(render.size(), 2u);  // speaker configuration 3: two
  for (const Json& route : render) EXPECT_TRUE(route.contains("stream")) << route;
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
    const Json report = report_of(r);
    EXPECT_EQ(report["bus"]["rate_hz"], run_.hz);
    const auto listen = streams(report, "listen");
    EXPECT_FALSE(listen.empty());
    for (const Json& s : listen) EXPECT_EQ(s["started"], true) << s;
  }
}

// A nickname set through the user process is the device's name at once and, kept in the
// registry, on the next run.
TEST_F(KovasimRegistry, ANicknameSetThroughTheSetterIsReadBackOnTheNextRun) {
  const std::string base = "--virtual --devices 2 --json --registry " + file;
  const Outcome set = run(base + " --seconds 5 --nickname 1=Studio@3");
  ASSERT_EQ(set.status, 0) << set.out;
  const Outcome next = run(base + " --seconds 3");
  ASSERT_EQ(next.status, 0) << next.out;
  for (const Outcome* r : {&set, &next}) {
    const Json report = report_of(*r);
    EXPECT_EQ(report["user"]["errors"], Json::array());
    const Json* device = device_in_slot(report, 1);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ((*device)["nickname"], "Studio");
    const Json* other = device_in_slot(report, 0);
    ASSERT_NE(other, nullptr);
    EXPECT_NE((*other)["nickname"], "Studio");
    size_t seen = 0;
    for (const Json& d : report["user"]["bus_state"]["devices"]) {
      if (d["idx"] != 1) continue;
      ++seen;
      EXPECT_EQ(d["nickname"], "Studio");
      EXPECT_EQ(d["guid64"], (*device)["guid"]);
    }
    EXPECT_EQ(seen, 1u) << report["user"];
  }
}

TEST_F(KovasimRegistry, AFileThatCannotBeParsedOrWrittenIsNamed) {
  std::ofstream(file) << "; settings\n[\\REGISTRY\\MACHINE\\X]\n\"v\"=dword:12\n";
  const Outcome broken = run("--virtual --devices 1 --seconds 1 --registry " + file);
  EXPECT_TRUE(WIFEXITED(broken.status));
  EXPECT_EQ(WEXITSTATUS(broken.status), 2);
  EXPECT_TRUE(std::regex_match(broken.out,
                               std::regex("kovasim: registry file " + file + " line 3: [^\n]*\n")))
      << broken.out;

  // A missing folder is refused before boot; a file that cannot be written in a folder that
  // exists (here a folder of that name) fails the run when it is written.
  const std::string missing = file + ".missing/registry.txt";
  const Outcome refused = run("--virtual --devices 1 --seconds 1 --registry " + missing);
  expect_one_line_error(refused);
  EXPECT_NE(refused.out.find("does not exist"), std::string::npos) << refused.out;

  // /proc takes no new file: root passes the folder check and the write fails at the end; any
  // other user is refused before boot.
  const std::string unwritable = "/proc/kovasim-registry.txt";
  const Outcome lost = run("--virtual --devices 1 --seconds 1 --registry " + unwritable);
  EXPECT_TRUE(WIFEXITED(lost.status));
  if (WEXITSTATUS(lost.status) == 2) {
    expect_one_line_error(lost);
    EXPECT_NE(lost.out.find("cannot be written"), std::string::npos) << lost.out;
  } else {
    EXPECT_EQ(WEXITSTATUS(lost.status), 1);
    EXPECT_NE(lost.out.find("kovasim: cannot write registry file " + unwritable + ": "),
              std::string::npos)
        << lost.out;
  }
}

}  // namespace

namespace {

// The user process reads what the driver holds: its bus state names the same devices, master and
// rate as the driver's own tables, with every clock source name slot.
TEST(KovasimUser, TheUserProcessRegistersAndReadsTheBusAsTheDriverHoldsIt) {
  const Outcome r = run("--virtual --devices 2 --seconds 4 --json");
  ASSERT_EQ(r.status, 0) << r.out;
  const Json report = report_of(r);
  const Json& user = report["user"];
  EXPECT_EQ(user["errors"], Json::array()) << user;
  const Json& state = user["bus_state"];
  ASSERT_TRUE(state.is_object()) << user;
  EXPECT_EQ(state["rate_index"], report["bus"]["rate_index"]);
  EXPECT_EQ(state["master_guid"], report["bus"]["master_guid"]);
  EXPECT_GT(state["buffer_size"], 0u);
  EXPECT_EQ(state["clock_source_names"].size(), 13u);
  EXPECT_EQ(state["device_count"], 2);
  ASSERT_EQ(state["devices"].size(), 2u);
  for (const Json& d : state["devices"]) {
    const Json* kernel_view = device_in_slot(report, d["idx"].get<int>());
    ASSERT_NE(kernel_view, nullptr) << d;
    EXPECT_EQ(d["guid64"], (*kernel_view)["guid"]);
    EXPECT_EQ(d["nickname"], (*kernel_view)["nickname"]);
    EXPECT_EQ(d["state"], 1);
  }
  std::vector<uint32_t> counters;
  for (const auto& [name, value] : user["counters"].items()) counters.push_back(value);
  EXPECT_EQ(counters, report["bus"]["counters"].get<std::vector<uint32_t>>());
  // The registration signals both; the run changes nothing after it.
  EXPECT_GE(user["events"]["config_changed"], 1u);
  EXPECT_GE(user["events"]["interface_ready"], 1u);
  EXPECT_EQ(user["events"].size(), 6u);
  EXPECT_EQ(report["leaks"], 0);
}

// A rate change through the setter: the bus runs at 96 kHz with the same master and both devices,
// the user process sees the change's events (more than a run without it), and every stream runs.
TEST(KovasimUser, ARateChangeThroughTheSetterIsSeenByTheUserProcess) {
  auto changed_run =
      std::async(std::launch::async, run, "--virtual --devices 2 --rate 4@3 --seconds 10 --json");
  const Outcome quiet_outcome = run("--virtual --devices 2 --seconds 10 --json");
  const Outcome changed_outcome = changed_run.get();
  ASSERT_EQ(changed_outcome.status, 0) << changed_outcome.out;
  ASSERT_EQ(quiet_outcome.status, 0) << quiet_outcome.out;
  const Json changed = report_of(changed_outcome);
  const Json quiet = report_of(quiet_outcome);
  const Json& state = changed["user"]["bus_state"];
  ASSERT_TRUE(state.is_object()) << changed["user"];
  EXPECT_EQ(changed["user"]["errors"], Json::array());
  EXPECT_EQ(state["rate_index"], 4);
  EXPECT_EQ(changed["bus"]["rate_hz"], 96000);
  const Json* master = device_in_slot(changed, changed["bus"]["master_slot"].get<int>());
  ASSERT_NE(master, nullptr);
  EXPECT_EQ(state["master_guid"], (*master)["guid"]);
  EXPECT_EQ(state["device_count"], 2);
  std::set<std::string> user_guids, kernel_guids;
  for (const Json& d : state["devices"]) user_guids.insert(d["guid64"].get<std::string>());
  for (const Json& d : changed["devices"]) kernel_guids.insert(d["guid"].get<std::string>());
  EXPECT_EQ(user_guids, kernel_guids);
  EXPECT_EQ(user_guids.size(), 2u);
  for (const char* event : {"config_changed", "device_changed", "interface_ready"})
    EXPECT_GE(changed["user"]["events"][event], quiet["user"]["events"][event].get<uint64_t>() + 1)
        << event << ": " << changed["user"]["events"] << " vs " << quiet["user"]["events"];
  // Talk streams start last, once the master's timing is known again: the run ends with them.
  const auto all_streams = streams(changed);
  EXPECT_EQ(all_streams.size(), 6u);
  for (const Json& st : all_streams) {
    EXPECT_EQ(st["started"], true) << st;
    if (st["kind"] == "listen") {
      EXPECT_GT(st["packets"], 0u) << st;
    }
  }
  EXPECT_EQ(changed["leaks"], 0);
}

// Refused setters are reported with the Win32 error user mode got; accepted ones are not.
TEST(KovasimUser, EachRefusedSetterIsReportedWithItsWin32Error) {
  struct Case {
    const char* setters;
    std::vector<std::pair<std::string, uint32_t>> errors;  // option -> Win32 error
  };
  const Case cases[] = {
      {"--buffer-size 5@2", {{"--buffer-size 5@2", 87}}},
      {"--buffer-size 40000@2 --buffer-size 512@2", {{"--buffer-size 40000@2", 87}}},
      {"--master 3@2", {{"--master 3@2", 87}}},  // no device in slot 3 to choose
  };
  std::vector<std::future<Outcome>> runs;
  for (const Case& c : cases)
    runs.push_back(
        std::async(std::launch::async, run,
                   std::string("--virtual --devices 2 --seconds 4 --json ") + c.setters));
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].setters);
    const Outcome r = runs[i].get();
    ASSERT_EQ(r.status, 0) << r.out;
    const Json user = report_of(r)["user"];
    std::vector<std::pair<std::string, uint32_t>> errors;
    for (const Json& e : user["errors"])
      errors.emplace_back(e.value("option", "(request " + e.value("request", "") + ")"),
                          e["error"].get<uint32_t>());
    EXPECT_EQ(errors, cases[i].errors) << user["errors"];
    if (i == 1) {
      EXPECT_EQ(user["bus_state"]["buffer_size"], 512) << user;
    }
  }
}

// Another device chosen as the clock master takes over the bus after the rebuild.
TEST(KovasimUser, AMasterChosenBySlotRunsTheBus) {
  const Outcome r = run("--virtual --devices 2 --seconds 8 --master 1@3 --json");
  ASSERT_EQ(r.status, 0) << r.out;
  const Json report = report_of(r);
  EXPECT_EQ(report["user"]["errors"], Json::array());
  EXPECT_EQ(report["bus"]["master_slot"], 1);
  const Json* master = device_in_slot(report, 1);
  ASSERT_NE(master, nullptr);
  EXPECT_EQ(report["user"]["bus_state"]["master_guid"], (*master)["guid"]);
  for (const Json& st : streams(report)) EXPECT_EQ(st["started"], true) << st;
}

}  // namespace

namespace {

// An ASIO session for the run, the driver loaded as a host loads it: in operation mode 0 (stored
// by --mode; the default mode 1 allows no fewer than 288 frames a half with these devices) a host
// may take 256 frames a half and gets every switch and every sample back, and the driver tells
// its name, latencies for those buffers, its buffer sizes and the rates the devices run at; in
// mode 1, 32 frames are too few and createBuffers's refusal is reported; without a device init
// fails with the driver's text; a run that ends before the streams run says what the host waited
// for; a run without --asio reports no session; an unplug makes the host start over.
// The host first opens just after a new master made the driver rebuild, while the audio child
// is dropped: the driver refuses the open, and the host tries again once the rebuild is over.
TEST(KovasimAsio, AnOpenRefusedDuringARebuildIsTriedAgainAndTheSessionRuns) {
  const Outcome r = run_within(
      300, "--virtual --devices 2 --asio 288 --master 1@3 --asio-at 3.05 --seconds 20 --json");
  EXPECT_EQ(r.status, 0) << r.out;
  const Json report = report_of(r);
  const Json& asio = report["asio"];
  EXPECT_GE(asio["opens_retried"], 1u) << asio;
  EXPECT_FALSE(asio.contains("errors")) << asio;
  EXPECT_GT(asio["switches"], 0u);
  EXPECT_EQ(asio["missed"], 0u);
  EXPECT_EQ(asio["loopback_errors"], 0u);
  EXPECT_EQ(asio["ok"], true);
}

// The host first opens while a device is being unplugged: the driver refuses every open until
// the removal is over, and the host tries again and runs on the device left; with no device left
// the refusal is for good and the session ends with the driver's text and why.
TEST(KovasimAsio, AnOpenRefusedDuringAnUnplugIsTriedAgainWhileADeviceIsLeft) {
  struct Case {
    const char* arguments;
    int status;
    const char* error;  // of the init, when the session fails
  };
  const Case cases[] = {
      {"--devices 2 --unplug 1@3 --asio-at 3.3", 0, nullptr},
      {"--devices 2 --unplug 0@3 --asio-at 3.01", 0, nullptr},
      {"--devices 1 --unplug 0@3 --asio-at 3.3", 1,
       "Cannot open ASIO Orvane Firewire. (Error code:1f) (no device left)"},
  };
  std::vector<std::future<Outcome>> runs;
  for (const Case& c : cases)
    runs.push_back(std::async(std::launch::async, run_within, 300,
                              std::string("--virtual --json --asio 512 ") +
                                  c.arguments));
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].arguments);
    const Outcome r = runs[i].get();
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    EXPECT_EQ(WEXITSTATUS(r.status), cases[i].status) << r.out;
    const Json asio = report_of(r)["asio"];
    EXPECT_GE(asio["opens_retried"], 1u) << asio;
    if (cases[i].error == nullptr) {
      EXPECT_FALSE(asio.contains("errors")) << asio;
      EXPECT_GT(asio["switches"], 0u) << asio;
      EXPECT_EQ(asio["loopback_errors"], 0u) << asio;
    } else {
      EXPECT_EQ(asio["errors"], Json::array({{{"request", "init"}, {"message", cases[i].error}}}))
          << asio;
    }
  }
}

TEST(KovasimAsio, ASessionRunsForTheRunOrReportsItsRefusal) {
  const char* arguments[] = {"--devices 2 --asio 256 --mode 0 --seconds 14",
                             "--devices 2 --asio 32 --seconds 4", "--devices 2 --seconds 1",
                             "--devices 0 --asio 256 --seconds 2",
                             "--devices 2 --asio 256 --seconds 1",
                             "--devices 2 --asio 256 --mode 0 --unplug 1@14 --seconds 30"};
  std::vector<std::future<Outcome>> runs;
  for (const char* a : arguments)
    runs.push_back(std::async(std::launch::async, run, std::string("--virtual --json ") + a));
  // A session whose check fails (a refusal, no switch) fails the run like a failed tone.
  const int statuses[] = {0, 1, 0, 1, 1, 0};
  std::vector<Json> reports;
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(arguments[i]);
    const Outcome r = runs[i].get();
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    ASSERT_EQ(WEXITSTATUS(r.status), statuses[i]) << r.out;
    reports.push_back(report_of(r));
    if (reports.back().contains("asio")) {
      EXPECT_EQ(reports.back()["asio"]["ok"], statuses[i] == 0) << reports.back()["asio"];
    }
  }
  const Json& running = reports[0]["asio"];
  for (const char* key : {"seconds", "switches", "missed", "frames_checked", "loopback_errors"})
    EXPECT_TRUE(running.contains(key)) << key;
  EXPECT_FALSE(running.contains("errors")) << running;
  const double seconds = running["seconds"].get<double>();
  const double halves = seconds * reports[0]["bus"]["rate_hz"].get<double>() / 256;
  EXPECT_GT(seconds, 3.0);
  EXPECT_NEAR(running["switches"].get<double>(), halves, 1.0);
  EXPECT_EQ(running["missed"], 0);
  EXPECT_GT(running["frames_checked"], 0);
  EXPECT_EQ(running["loopback_errors"], 0);
  EXPECT_EQ(running["driver_name"], "ASIO Orvane Firewire");
  const Json& sizes = running["buffer_sizes"];
  EXPECT_LE(sizes["min"].get<int>(), 256) << sizes;
  EXPECT_LE(sizes["min"].get<int>(), sizes["preferred"].get<int>()) << sizes;
  EXPECT_LE(sizes["preferred"].get<int>(), sizes["max"].get<int>()) << sizes;
  EXPECT_NE(sizes["granularity"], 0) << sizes;
  // A recording is late by at least one half, a playback by at least the half being filled.
  EXPECT_GE(running["input_latency"].get<int>(), 256) << running;
  EXPECT_GE(running["output_latency"].get<int>(), 256) << running;
  const std::vector<double> rates = running["sample_rates"].get<std::vector<double>>();
  EXPECT_NE(std::find(rates.begin(), rates.end(), reports[0]["bus"]["rate_hz"].get<double>()),
            rates.end())
      << running["sample_rates"];

  const Json& refused = reports[1]["asio"];
  EXPECT_EQ(refused["switches"], 0);
  EXPECT_EQ(refused["errors"], Json::parse(R"([{"request": "createBuffers", "error": 2}])"));

  EXPECT_FALSE(reports[2].contains("asio"));

  EXPECT_EQ(reports[3]["asio"]["errors"],
            Json::parse(R"j([{"request": "init",
                              "message": "Cannot open ASIO Orvane Firewire. (Error code:2)"}])j"));
  const Json& early = reports[4]["asio"];
  EXPECT_EQ(early["switches"], 0);
  ASSERT_EQ(early["errors"].size(), 1u) << early;
  EXPECT_EQ(early["errors"][0]["request"], "createBuffers") << early;

  // The unplug resets the host, which starts over with a new instance on the device left and
  // runs on; the halves it answered before and after add up.
  const Json& unplugged = reports[5]["asio"];
  EXPECT_FALSE(unplugged.contains("errors")) << unplugged;
  EXPECT_GT(unplugged["reset_requests"].get<int>(), running["reset_requests"].get<int>());
  EXPECT_GT(unplugged["seconds"].get<double>(), 10.0);
  EXPECT_NEAR(unplugged["switches"].get<double>(),
              unplugged["seconds"].get<double>() * reports[5]["bus"]["rate_hz"].get<double>() / 256,
              1.0);
  EXPECT_EQ(unplugged["missed"], 0);
  EXPECT_EQ(unplugged["loopback_errors"], 0);
  EXPECT_EQ(reports[5]["devices"].size(), 1u);
}

}  // namespace

namespace {

// kovasim's own image for `model` at `version`, as --make-image writes it.
std::string make_image(const std::string& model_version, const std::string& path) {
  const std::string command =
      std::string(KOVASIM_PATH) + " --make-image " + model_version + " > " + path;
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return path;
}

std::vector<char> bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

const Json* library_device(const Json& report, int slot) {
  for (const Json& d : report["library"]["devices"])
    if (d["slot"] == slot) return &d;
  return nullptr;
}

class KovasimLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::string("/tmp/kovasim_library_") +
          testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

// An ASIO session and the tone in one run: the host leaves the channels at the tone's speaker
// positions to it (no buffers there), so the host's loopback and the tone each come back exact.
TEST(KovasimAsio, TheHostLeavesTheTonesChannelsAndBothChecksHold) {
  const Outcome r = run_within(300, "--virtual --devices 2 --asio 512 --class-drivers --tone 997 "
                                    "--seconds 12 --json");
  EXPECT_EQ(r.status, 0) << r.out;
  const Json report = report_of(r);
  EXPECT_EQ(report.at("leaks"), 0);
  const Json& asio = report.at("asio");
  EXPECT_EQ(asio.at("ok"), true) << asio;
  EXPECT_EQ(asio.at("loopback_errors"), 0);
  EXPECT_GT(asio.at("frames_checked").get<double>(), 0);
  // Every input of both devices comes back after the same number of frames (-1: an input left to
  // the tone, which the host does not check).
  std::set<int64_t> delays;
  for (const Json& delay : asio.at("loop_delays"))
    if (delay.get<int64_t>() != -1) delays.insert(delay.get<int64_t>());
  EXPECT_EQ(delays.size(), 1u) << asio.at("loop_delays");
  // The tone's two positions, each side, as the speaker map holds them.
  EXPECT_EQ(asio.at("left_to_the_tone").at("outputs").size(), 2u) << asio;
  EXPECT_EQ(asio.at("left_to_the_tone").at("inputs").size(), 2u) << asio;
  const Json& tone = report.at("tone");
  EXPECT_EQ(tone.at("ok"), true) << tone;
  EXPECT_EQ(tone.at("glitches"), 0);
  EXPECT_NEAR(tone.at("level_dbfs").get<double>(), -6.02, 0.01);
}

TEST(KovasimOptions, LibraryRequestsParseAndImplyTheLibrary) {
  const char* argv[] = {"kovasim",        "--lib-read",   "1:0x34:16@2",   "--lib-set",
                        "nickname:1=A=B@C@1.5", "--lib-firmware", "0=/tmp/x.img@3",
                        "--unplug",       "0@4",          "--replug",      "0@6"};
  std::string error;
  bool help = false;
  const auto options =
      kovasim::parse_options(int(std::size(argv)), const_cast<char**>(argv), &error, &help);
  ASSERT_TRUE(options) << error;
  EXPECT_TRUE(options->library);
  ASSERT_EQ(options->lib_reads.size(), 1u);
  EXPECT_EQ(options->lib_reads[0].slot, 1u);
  EXPECT_EQ(options->lib_reads[0].offset, 0x34u);
  EXPECT_EQ(options->lib_reads[0].count, 16u);
  EXPECT_DOUBLE_EQ(options->lib_reads[0].at, 2);
  ASSERT_EQ(options->lib_sets.size(), 1u);
  EXPECT_EQ(options->lib_sets[0].name, "nickname");
  EXPECT_EQ(options->lib_sets[0].argument, 1u);
  EXPECT_EQ(options->lib_sets[0].value, "A=B@C");
  EXPECT_DOUBLE_EQ(options->lib_sets[0].at, 1.5);
  ASSERT_TRUE(options->lib_firmware);
  EXPECT_EQ(options->lib_firmware->file, "/tmp/x.img");
  EXPECT_EQ(options->lib_firmware->slot, 0u);
  ASSERT_EQ(options->replugs.size(), 1u);

  for (const char* arguments :
       {"--lib-read 0:0x34:16", "--lib-read 5:0:1@1", "--lib-read 0:0:0@1",
        "--lib-read 0:0:4097@1", "--lib-read 0:x:1@1", "--lib-read 0:1@1", "--lib-set nickname=a@1",
        "--lib-set nickname:5=a@1", "--lib-set nickname:1=a", "--lib-set clock=4@1",
        "--lib-set nickname:1=12345678901234567890123456789012345678901234567890123456789012345@1",
        "--lib-firmware 0@1", "--lib-firmware 0=@1", "--lib-firmware 0=f",
        "--lib-firmware 0=f@1 --lib-firmware 1=g@2", "--make-image quel", "--make-image nosuch:1.0",
        "--make-image quel:32.0", "--make-image quel:1.16", "--replug 1"}) {
    SCOPED_TRACE(arguments);
    expect_one_line_error(run(arguments));
  }
  const std::string text = kovasim::usage();
  for (const char* option : {"--lib-read SLOT:OFFSET:COUNT@S", "--lib-set nickname:SLOT=TEXT@S",
                             "--lib-firmware SLOT=FILE@S", "--make-image MODEL:MAJOR.MINOR",
                             "--replug SLOT@S"})
    EXPECT_NE(text.find(std::string("  ") + option), std::string::npos) << option;
}

TEST_F(KovasimLibrary, MakeImageWritesTheSameValidImageEveryTime) {
  const auto a = bytes_of(make_image("quel:3.13", dir + "/a.img"));
  const auto b = bytes_of(make_image("quel:3.13", dir + "/b.img"));
  const auto other = bytes_of(make_image("tamberlo:3.13", dir + "/c.img"));
  ASSERT_EQ(a.size(), 4096u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, other);
  EXPECT_EQ(std::string(a.begin(), a.begin() + 4), "KVFW");
}

TEST_F(KovasimLibrary, AnUploadReportsProgressAndTheNewVersionSurvivesAReplug) {
  const std::string image = make_image("quel:3.13", dir + "/quel.img");
  const Outcome r = run("--virtual --devices 2 --seconds 10 --json --lib-firmware 0=" + image +
                        "@2 --unplug 0@5 --replug 0@6");
  ASSERT_EQ(r.status, 0) << r.out;
  const Json report = report_of(r);
  const Json& firmware = report["library"]["firmware"];
  EXPECT_EQ(firmware["result"], "ok");
  EXPECT_EQ(firmware["bytes"], 4096);
  EXPECT_GT(firmware["progress_steps"].get<int>(), 4);
  EXPECT_EQ(firmware["version_after"], "3.13");
  const Json* quel = library_device(report, 0);
  ASSERT_NE(quel, nullptr);
  EXPECT_EQ((*quel)["firmware"], "3.13");  // read after the replug
  const Json* tamberlo = library_device(report, 1);
  ASSERT_NE(tamberlo, nullptr);
  EXPECT_EQ((*tamberlo)["firmware"], "3.12");
  for (const Json& s : streams(report, "listen")) EXPECT_EQ(s["started"], true) << s;
  EXPECT_EQ(report["leaks"], 0);
  // Virtual time replays.
  EXPECT_EQ(run("--virtual --devices 2 --seconds 10 --json --lib-firmware 0=" + image +
                "@2 --unplug 0@5 --replug 0@6")
                .out,
            r.out);
}

TEST_F(KovasimLibrary, RefusedUploadsFailWithTheirErrorAndKeepTheOldFirmware) {
  auto corrupted = bytes_of(make_image("quel:3.13", dir + "/good.img"));
  corrupted[2000] ^= 1;
  std::ofstream(dir + "/corrupted.img", std::ios::binary)
      .write(corrupted.data(), std::streamsize(corrupted.size()));
  make_image("tamberlo:3.13", dir + "/tamberlo.img");
  // Long enough to be under way when its device leaves.
  std::ofstream(dir + "/long.img", std::ios::binary) << std::string(600'000, 'k');
  struct Case {
    const char* what;
    std::string arguments;
    const char* result;  // the start of the failure
    const char* version_after;
  };
  const Case cases[] = {
      {"corrupted", "--lib-firmware 0=" + dir + "/corrupted.img@2",
       "xptn_device_firmware->xptn_device: vesk::kova::device::firmware_package: \"cmd.error\"",
       "3.12"},
      {"another product", "--lib-firmware 0=" + dir + "/tamberlo.img@2",
       "xptn_device_firmware->xptn_device: vesk::kova::device::firmware_package: \"cmd.error\"",
       "3.12"},
      {"unplugged mid-upload", "--lib-firmware 0=" + dir + "/long.img@2 --unplug 0@3",
       "xptn_device->xptn_driver_access: vesk::kova::device::ohci_", ""},
      {"missing file", "--lib-firmware 0=" + dir + "/missing.img@2",
       "xptn_resource_file->xptn_resource: vesk::kova::device::firmware_upload: \"!fws\"", "3.12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome r = run("--virtual --devices 2 --seconds 6 --json " + c.arguments);
    ASSERT_EQ(r.status, 0) << r.out;
    const Json report = report_of(r);
    const Json& firmware = report["library"]["firmware"];
    EXPECT_EQ(firmware["result"].get<std::string>().rfind(c.result, 0), 0u) << firmware;
    EXPECT_EQ(firmware["bytes"], 0);
    EXPECT_EQ(firmware["version_after"], c.version_after);
    for (const Json& d : report["library"]["devices"]) EXPECT_EQ(d["firmware"], "3.12") << d;
    for (const Json& s : streams(report, "listen")) EXPECT_EQ(s["started"], true) << s;
  }
}

TEST_F(KovasimLibrary, ANicknameSetThroughTheLibraryIsOnTheDeviceAndInTheRegistry) {
  const std::string registry = dir + "/registry.json";
  const Outcome r = run("--virtual --devices 2 --seconds 5 --json --registry " + registry +
                        " --lib-set \"nickname:1=Studio Left@1\" --lib-set nickname:1=ABCD@1.5"
                        " --lib-read 1:0x34:4@2");
  ASSERT_EQ(r.status, 0) << r.out;
  const Json report = report_of(r);
  EXPECT_EQ(each<std::string>(report["library"]["sets"], "result"),
            (std::vector<std::string>{"ok", "ok"}));
  const Json* device = library_device(report, 1);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ((*device)["nickname"], "ABCD");
  EXPECT_EQ((*device)["nickname_register"], "ABCD");
  // The field holds "ABCD" and its terminator, whatever followed before.
  const Json& words = report["library"]["reads"][0]["words"];
  EXPECT_EQ(words[0], 0x44434241u);
  EXPECT_EQ(words[1], 0u);
  EXPECT_EQ(device_in_slot(report, 1)->at("nickname"), "ABCD");  // the driver's record
  // The next run finds the name in the registry.
  const Json next = report_of(run("--virtual --devices 2 --seconds 3 --json --library --registry " + registry));
  EXPECT_EQ(device_in_slot(next, 1)->at("nickname"), "ABCD");
  EXPECT_EQ(library_device(next, 1)->at("nickname"), "ABCD");
}

}  // namespace

namespace {

// The sessions at their defaults: with no --seconds each runs until it has measured 5 s of data
// and passes. With a --seconds too short for the streams to carry data, the session says so
// instead of reporting a missing tone.
TEST(KovasimDefaults, EachSessionPassesWithoutSecondsAndSaysWhenCutShort) {
  const char* arguments[] = {"--class-drivers --tone 1000", "--class-drivers --midi",
                             "--asio 512", "--class-drivers --tone 1000 --seconds 2",
                             "--class-drivers --midi --seconds 2"};
  std::vector<std::future<Outcome>> runs;
  for (const char* a : arguments)
    runs.push_back(std::async(std::launch::async, run, std::string("--virtual --json ") + a));
  std::vector<Json> reports;
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(arguments[i]);
    const Outcome r = runs[i].get();
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    ASSERT_EQ(WEXITSTATUS(r.status), i < 3 ? 0 : 1) << r.out;
    reports.push_back(report_of(r));
  }
  EXPECT_EQ(reports[0]["tone"]["found"], true) << reports[0]["tone"];
  EXPECT_GE(reports[0]["tone"]["frames_in"].get<double>(), 5 * 48000.0) << reports[0]["tone"];
  EXPECT_GE(reports[1]["midi_app"]["received"].get<int>(), 500) << reports[1]["midi_app"];
  EXPECT_GE(reports[2]["asio"]["seconds"].get<double>(), 5.0) << reports[2]["asio"];
  EXPECT_EQ(reports[2]["asio"]["ok"], true) << reports[2]["asio"];
  for (size_t i : {size_t(3), size_t(4)}) {
    const Json& session = reports[i].contains("tone") ? reports[i]["tone"] : reports[i]["midi_app"];
    ASSERT_TRUE(session.contains("error")) << session;
    EXPECT_EQ(session["error"].get<std::string>().rfind("the run ended 2.0 s after boot, before ", 0),
              0u)
        << session;
  }
}

}  // namespace

// At 176.4 kHz a wire block holds two frames: the talk streams' one-off drift correction moves
// their presentation by less than a frame, so the device plays and loops back every block at the
// frame its SYT names, and the tone comes back whole.
TEST(KovasimStreams, TheDriftCorrectionAtFourTimesTheRateKeepsEveryBlockInStep) {
  const Outcome r = run("--virtual --json --seconds 7 --model varnisk --rate 5 --mode 3 "
                        "--class-drivers --tone 220");
  ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out;
  const Json report = report_of(r);
  for (const Json& device : report.at("devices"))
    EXPECT_EQ(device.at("rx_check").at("faults"), 0) << device;
}
