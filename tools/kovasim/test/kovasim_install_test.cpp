// kovasim's installation views, the real binary end to end: how the child nodes are installed on
// each Windows version, and the ASIO driver's registration and control-panel launch.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Options.h"
#include "kovasim_run.h"

namespace {

using kovasim_test::Json;
using kovasim_test::Outcome;
using kovasim_test::report_of;
using kovasim_test::run;

// Returns the first entry of the report's "children" whose "kind" matches; when none does it
// throws with the whole array dumped, so the test fails with the list in its message instead of
// reading keys of an absent child.
const Json& child(const Json& report, const std::string& kind) {
  for (const Json& c : report.at("children"))
    if (c.at("kind") == kind) return c;
  throw std::runtime_error("no " + kind + " child in " + report.at("children").dump());
}

// Prefix of the expected class key: the audio child's key is this string followed by "\\0000" on
// both Windows versions.
const std::string kMedia = "{4D36E96C-E325-11CE-BFC1-08002BE10318}";

TEST(KovasimInstall, OnXpTheBusDriverInstallsTheAudioChildAndOnVistaSetupInstallsEveryChild) {
  struct Case {
    const char* windows;
    std::string audio_class_key;
    bool midi_installed;
  };
  // Only the MIDI expectation differs between the cases: XP leaves those nodes without a class
  // key, Vista gives them one.
  const Case cases[] = {{"xp", kMedia + "\\0000", false}, {"vista", kMedia + "\\0000", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.windows);
    const Outcome r = run(std::string("--virtual --devices 1 --seconds 1 --class-drivers --json "
                                      "--windows ") +
                          c.windows);
    ASSERT_EQ(r.status, 0) << r.out;
    const Json report = report_of(r);
    const Json& audio = child(report, "audio");
    // substr(1) drops the instance id's first character, and the remainder must close the instance
    // path after "KovaParentPrefix&A".
    const std::string guid = audio.at("instance_id").get<std::string>().substr(1);
    EXPECT_EQ(audio.at("instance_path"),
              "OrvaneFirewire\\Audio&Adapter01\\KovaParentPrefix&A" + guid);
    EXPECT_EQ(audio.at("class_key"), c.audio_class_key);
    // Without an installation of their own, the MIDI nodes wait on XP.
    for (const char* kind : {"midi_in", "midi_out"}) {
      const Json& midi = child(report, kind);
      EXPECT_EQ(midi.at("instance_path").get<std::string>().find("\\KovaParentPrefix&M") !=
                    std::string::npos,
                true);
      // A non-empty class key is taken as the sign that the MIDI node was installed.
      EXPECT_EQ(!midi.at("class_key").get<std::string>().empty(), c.midi_installed) << kind;
    }
    // The audio driver runs on both: its filter is there.
    ASSERT_FALSE(report.at("filters").empty());
    EXPECT_EQ(report.at("filters")[0].at("name"), "Orvane Firewire");
    // Filter 0 is the audio filter, so a second filter appears only when the MIDI nodes were
    // installed and their driver loaded.
    EXPECT_EQ(report.at("filters").size() > 1, c.midi_installed);
  }
}

// Both DLL entry points must return 0 with no messages, and the removed list must equal the
// written one entry for entry and in the same order, since the JSON arrays are compared whole.
TEST(KovasimInstall, TheAsioDriverRegistersExactlyItsEntriesAndRemovesThemAgain) {
  const Outcome r = run("--virtual --devices 1 --seconds 1 --asio-register --json");
  ASSERT_EQ(r.status, 0) << r.out;
  const Json registration = report_of(r).at("asio_register");
  EXPECT_EQ(registration.at("registered"), 0);
  EXPECT_EQ(registration.at("unregistered"), 0);
  EXPECT_TRUE(registration.at("messages").empty());
  const std::string clsid =
      "\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\{2967943C-0E6A-403E-BE72-64D703D5CCB3}";
  const std::string driver = "\\Registry\\Machine\\SOFTWARE\\ASIO\\OrvaneFirewire";
  const Json expected = Json::array({
      {{"key", driver}, {"value", "CLSID"}, {"data", "{2967943C-0E6A-403E-BE72-64D703D5CCB3}"}},
      {{"key", driver}, {"value", "Description"}, {"data", "ASIO Orvane Firewire"}},
      {{"key", clsid}, {"value", ""}, {"data", "ASIO Orvane Firewire"}},
      {{"key", clsid + "\\InprocServer32"},
       {"value", ""},
       {"data", "c:\\program files\\orvane\\orvanefirewireasio.dll"}},
      {{"key", clsid + "\\InprocServer32"}, {"value", "ThreadingModel"}, {"data", "Apartment"}},
  });
  EXPECT_EQ(registration.at("written"), expected);
  EXPECT_EQ(registration.at("removed"), expected);
}

TEST(KovasimInstall, AHostAskingForTheControlPanelLaunchesTheInstalledProgram) {
  const Outcome r = run("--virtual --devices 1 --seconds 1 --asio-panel --json");
  ASSERT_EQ(r.status, 0) << r.out;
  const Json panel = report_of(r).at("asio_panel");
  EXPECT_EQ(panel, (Json{{"launched", true},
                         {"program", "C:\\Program Files\\Orvane\\Vorn.exe"},
                         {"arguments", ""}}));
  // A second run without --json checks the same two results as lines of the text report, with both
  // options given together.
  const Outcome text = run("--virtual --devices 1 --seconds 1 --asio-panel --asio-register");
  ASSERT_EQ(text.status, 0) << text.out;
  EXPECT_NE(text.out.find("asio control panel: launched C:\\Program Files\\Orvane\\Vorn.exe\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("asio registration: DllRegisterServer 0, DllUnregisterServer 0\n"),
            std::string::npos);
}

TEST(KovasimInstall, TheOptionsAreCheckedAndListed) {
  // A missing value, an unknown version and an upper-case "XP" must each be refused in one line
  // with exit status 2.
  for (const char* arguments : {"--windows", "--windows 98", "--windows XP"}) {
    SCOPED_TRACE(arguments);
    kovasim_test::expect_one_line_error(run(arguments));
  }
  const std::string text = kovasim::usage();
  // The usage text indents each option by two spaces, so the search adds them in front of the
  // option.
  for (const char* option : {"--windows xp|vista", "--asio-register", "--asio-panel"})
    EXPECT_NE(text.find(std::string("  ") + option), std::string::npos) << option;
}

}  // namespace
