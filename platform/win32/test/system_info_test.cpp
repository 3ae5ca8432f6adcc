// Debug output and the reported version.
#include <string>
#include <thread>

#include "win32/emu/Environment.h"
#include "win32_fixture.h"

namespace {

class SystemInfoTest : public Win32Test {
 protected:
  // The environment of the fixture's kernel, used to read and change debug output and the reported
  // version.
  win32::Environment& environment = win32::Environment::of(kernel);
};

DWORD WINAPI say_reset(LPVOID) {
  OutputDebugStringA("\n\n\n Driver Reset Event!\n\n");
  return 0;
}

TEST_F(SystemInfoTest, DebugOutputIsKeptUntilTakenOrGoesToASink) {
  OutputDebugStringA("one ");
  // A null string adds nothing: the expected text runs straight from "one " into the other
  // thread's text.
  OutputDebugStringA(nullptr);
  HANDLE thread = CreateThread(nullptr, 0, say_reset, nullptr, 0, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  // Output from another thread of the same machine joins the same buffer, and taking it empties
  // the buffer.
  EXPECT_EQ(environment.take_debug_output(), "one \n\n\n Driver Reset Event!\n\n");
  EXPECT_EQ(environment.debug_output(), "");

  std::string sunk;
  environment.set_debug_sink([&](std::string_view text) { sunk += text; });
  OutputDebugStringA("two");
  // An empty sink ends sinking, so "three" is buffered again while "two" never was.
  environment.set_debug_sink({});
  OutputDebugStringA("three");
  EXPECT_EQ(sunk, "two");
  EXPECT_EQ(environment.debug_output(), "three");
}

TEST(DebugOutputOutsideMachines, GoesToStandardError) {
  testing::internal::CaptureStderr();
  // A plain std::thread belongs to no machine, so its text goes to standard error unchanged.
  std::thread([] { OutputDebugStringA("no machine here\n"); }).join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "no machine here\n");
}

TEST_F(SystemInfoTest, VersionIsTheConfiguredOne) {
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(GetVersionExA(&info));
  EXPECT_EQ(info.dwMajorVersion, 5u);
  EXPECT_EQ(info.dwMinorVersion, 1u);
  EXPECT_EQ(info.dwBuildNumber, 2600u);
  EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_STREQ(info.szCSDVersion, "Service Pack 2");

  environment.set_version({6, 0, 6002, std::string(200, 'x')});
  ASSERT_TRUE(GetVersionExA(&info));
  EXPECT_EQ(info.dwMajorVersion, 6u);
  EXPECT_EQ(info.dwMinorVersion, 0u);
  EXPECT_EQ(info.dwBuildNumber, 6002u);
  // szCSDVersion holds 128 chars, so the 200 characters are cut to 127 plus the terminator.
  EXPECT_EQ(std::string(info.szCSDVersion), std::string(127, 'x')) << "cut, terminated";

  // A size field larger than the structure is refused.
  info.dwOSVersionInfoSize = sizeof info + 1;
  EXPECT_FALSE(GetVersionExA(&info));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(VersionDefault, FollowsTheKernelsWdmVersionFromWindows6On) {
  struct Case {
    uint16_t wdm;
    DWORD major, minor;
  };
  // Below WDM 0x0600 the default stays 5.1; from there the high byte gives the major version and
  // the low byte the minor, so 0x0601 gives 6.1.
  for (const Case k : {Case{0x0110, 5, 1}, Case{0x0120, 5, 1}, Case{0x0600, 6, 0},
                       Case{0x0601, 6, 1}}) {
    SCOPED_TRACE(k.wdm);
    kern::KernelOptions options;
    options.wdm_version = k.wdm;
    kern::Kernel kernel(options);
    const win32::OsVersion version = win32::Environment::of(kernel).version();
    EXPECT_EQ(version.major, k.major);
    EXPECT_EQ(version.minor, k.minor);
  }
}

}  // namespace
