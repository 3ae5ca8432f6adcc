// The program Vorn as a user starts it, each run in a directory of its own with the library
// module chosen by the test beside it, under the test's X server. Timed runs answer message
// boxes and print them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

// What a finished run left behind: one number for how it ended, and everything it printed.
struct Outcome {
  int status;
  std::string output;  // standard output and error
};

// Runs the command through the shell, with standard error folded into the same pipe so the two
// streams keep their order. If the pipe cannot be opened, the result is status -1 and no output.
Outcome run(const std::string& command) {
  Outcome result{-1, {}};
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  // The whole output is read before pclose, because pclose waits for the command to end.
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
  const int status = pclose(pipe);
  // An exit gives its own code; a kill by a signal gives 128 plus the signal, so signal 9 gives
  // 137, as a shell reports it.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class ProgramTest : public ::testing::Test {
 protected:
  // Each test gets a directory named by the test and this process id, so runs side by side never
  // share one. Anything an earlier run of the same name left there is removed first. The program
  // is copied in with owner-only permissions, beside an empty home.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = fs::temp_directory_path() / (std::string("vorn-program-") + info->name() + "-" +
                                       std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "home");
    fs::copy_file(VORN_PROGRAM, dir / "Vorn");
    fs::permissions(dir / "Vorn", fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir); }
  // The module is copied beside the copied program. A test that never calls this runs with no
  // module there at all.
  void with_module(const char* path) { fs::copy_file(path, dir / "KovaInterface.so"); }
  // HOME decides which home the run uses, which is what keeps two starts apart or puts them
  // together.
  std::string vorn(const std::string& arguments, const fs::path& home) const {
    return "HOME='" + home.string() + "' '" + (dir / "Vorn").string() + "' " + arguments;
  }
  fs::path dir;
};

// One start that must fail: the module put beside the program, and the text the "Critical Error!"
// dialog must show.
struct StartFailure {
  const char* name;
  const char* module;  // null: none
  const char* dialog;
};

// gtest prints only the case's name for a parameter.
void PrintTo(const StartFailure& c, std::ostream* out) { *out << c.name; }

class ProgramStartFailures : public ProgramTest, public ::testing::WithParamInterface<StartFailure> {};

// Besides the dialog text, each case needs a nonzero status and none of the texts below, each of
// which marks an end that was not clean.
TEST_P(ProgramStartFailures, ShowTheErrorAndEndCleanly) {
  const StartFailure& c = GetParam();
  if (c.module != nullptr) with_module(c.module);
  const Outcome r = run(vorn("--devices 1 --exit-after 30", dir / "home"));
  EXPECT_TRUE(contains(r.output, std::string("dialog \"Critical Error!\": ") + c.dialog)) << r.output;
  EXPECT_NE(r.status, 0);
  EXPECT_FALSE(contains(r.output, "terminating the application")) << r.output;
  EXPECT_FALSE(contains(r.output, "left over")) << r.output;
  EXPECT_FALSE(contains(r.output, "ERROR: AddressSanitizer")) << r.output;
  EXPECT_FALSE(contains(r.output, "ERROR: LeakSanitizer")) << r.output;
  EXPECT_FALSE(contains(r.output, "wx assertion")) << r.output;
}

const StartFailure kStartFailures[] = {
    {"NoLibrary", nullptr, "Unable to load shared library KovaInterface"},
    {"NoConstructor", VORN_EXPORTLESS_MODULE, "Unable to get handle to KovaInterface Constructor"},
    {"OpenThrows", VORN_THROWING_MODULE, "the stored speaker mask was refused"},
};

// Each case is named by its own name, such as NoLibrary, instead of by its index.
INSTANTIATE_TEST_SUITE_P(Table, ProgramStartFailures, ::testing::ValuesIn(kStartFailures),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(ProgramTest, TwoDevicesReportTheFilledGeneralPageAndAScreenshot) {
  with_module(VORN_LIBRARY_MODULE);
  const fs::path shot = fs::path(VORN_ARTEFACTS) / "vorn-two-devices.png";
  const Outcome r = run(vorn("--devices 2 --report --exit-after 5 --screenshot '" + shot.string() + "'",
                         dir / "home"));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "pages: General, ")) << r.output;
  EXPECT_TRUE(contains(r.output, "Sampling Rate: 32kHz, 44.1kHz, 48kHz")) << r.output;
  EXPECT_TRUE(contains(r.output, "| selected: 48kHz")) << r.output;
  EXPECT_TRUE(contains(r.output, "Buffer Size in Samples: ")) << r.output;
  EXPECT_TRUE(contains(r.output, "| selected: 512")) << r.output;
  // More than 1000 bytes shows that an image was written, not just an empty file.
  EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 1000) << r.output;
  // One transcript: the library lets go of everything before the callback object goes.
  const size_t facade = r.output.rfind("KovaInterface Destructor");
  const size_t sink = r.output.find("KovaEvent Destructor");
  ASSERT_NE(facade, std::string::npos) << r.output;
  ASSERT_NE(sink, std::string::npos) << r.output;
  EXPECT_LT(facade, sink);
}

// kovasim's timed events are played on the panel's machine: another process sets the rate and
// the buffer size while the panel runs, and the page follows.
TEST_F(ProgramTest, TheCommandLinesTimedSettersReachThePageWhileItRuns) {
  with_module(VORN_LIBRARY_MODULE);
  const Outcome r = run(vorn("--devices 2 --rate 4@4 --buffer-size 1024@4 --report --exit-after 12",
                         dir / "home"));
  EXPECT_EQ(r.status, 0) << r.output;
  // After the timed rate setter, the list holds five rates, with 96kHz chosen.
  EXPECT_TRUE(contains(r.output, "Sampling Rate: 32kHz, 44.1kHz, 48kHz, 88.2kHz, 96kHz | selected: 96kHz"))
      << r.output;
  EXPECT_TRUE(contains(r.output, "Buffer Size in Samples: 576, ")) << r.output;
  // The trailing newline makes 1024 the end of its line, so a longer number beginning 1024 does
  // not match.
  EXPECT_TRUE(contains(r.output, " | selected: 1024\n")) << r.output;
  EXPECT_FALSE(contains(r.output, "timed setters that failed")) << r.output;
}

TEST_F(ProgramTest, ThreeDevicesReportAPageEachWithItsNicknameAndFirmwareVersion) {
  with_module(VORN_LIBRARY_MODULE);
  const fs::path shot = fs::path(VORN_ARTEFACTS) / "vorn-three-devices.png";
  const Outcome r = run(vorn("--devices 3 --report --exit-after 5 --screenshot '" + shot.string() + "'",
                         dir / "home"));
  EXPECT_EQ(r.status, 0) << r.output;
  for (const char* nickname : {"Tamberlo", "Quel", "Varnisk"})
    EXPECT_TRUE(contains(r.output, std::string("device page ") + nickname + ": firmware version 3.12"))
        << r.output;
  EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 1000) << r.output;
  EXPECT_FALSE(contains(r.output, "wx assertion")) << r.output;
}

TEST_F(ProgramTest, ASecondStartForTheSameHomeSaysItIsRunningAndEndsAnotherHomeStarts) {
  with_module(VORN_LIBRARY_MODULE);
  Outcome first_run{-1, {}};
  // Its timer (which reports) ends it only if Alt-X below does not.
  std::thread first([&] {
    first_run = run(vorn("--devices 1 --exit-after 60 --report", dir / "home"));
  });
  // The first holds its lock once its window is up.
  const Outcome shown = run("xdotool search --sync --name '^Orvane Firewire Control Panel$' | head -n 1");
  ASSERT_EQ(shown.status, 0);
  const Outcome second = run(vorn("--devices 1 --exit-after 20", dir / "home"));
  EXPECT_TRUE(contains(second.output,
                       "dialog \"Orvane Firewire Control Panel\": The Orvane Firewire Control Panel "
                       "is already running."))
      << second.output;
  // No KovaEvent Constructor line shows that the second start ended before it made anything.
  EXPECT_FALSE(contains(second.output, "KovaEvent Constructor")) << "nothing else was made";
  EXPECT_FALSE(contains(second.output, "ERROR: LeakSanitizer")) << second.output;

  fs::create_directories(dir / "other-home");
  // A different home starts normally, so the lock that refused the second start is held per home.
  const Outcome other = run(vorn("--devices 1 --exit-after 1", dir / "other-home"));
  EXPECT_EQ(other.status, 0) << other.output;
  EXPECT_TRUE(contains(other.output, "KovaEvent Constructor")) << other.output;

  // Alt-X on the first one's frame ends it through its File menu.
  const Outcome key = run(
      "id=$(xdotool search --sync --onlyvisible --name '^Orvane Firewire Control Panel$' | head -n 1)"
      " && xdotool windowfocus --sync \"$id\" key alt+x");
  EXPECT_EQ(key.status, 0) << key.output;
  first.join();
  const std::string& text = first_run.output;
  EXPECT_EQ(first_run.status, 0) << text;
  // The report is printed only when the timer ends the run, so "pages:" in the output means Alt-X
  // did not end it.
  EXPECT_FALSE(contains(text, "pages:")) << "Alt-X did not end it: " << text;
  ASSERT_NE(text.find("KovaEvent Destructor"), std::string::npos) << text;
  // The same order as in the two-device run: the last facade destructor comes before the first
  // sink destructor.
  EXPECT_LT(text.rfind("KovaInterface Destructor"), text.find("KovaEvent Destructor")) << text;
}

}  // namespace
