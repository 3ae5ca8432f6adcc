// The settings store across a restart: what the driver's settings code writes in one machine is
// what it reads in the next machine booted on the same registry file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "Settings.h"
#include "kernel/emu/Registry.h"
#include "sim/Machine.h"

namespace orvane {
namespace {

constexpr ULONGLONG kGuid = 0x0001F2000A123456ull;

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options.registry_file = ::testing::TempDir() + "settings_" + std::to_string(getpid()) + "_" +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                            ".txt";
    std::remove(options.registry_file.c_str());
  }
  void TearDown() override { std::remove(options.registry_file.c_str()); }

  std::string file_text() const {
    std::ifstream in(options.registry_file, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    return text.str();
  }

  // The driver's service key in `machine`, as DriverEntry receives it.
  struct Service {
    explicit Service(sim::Machine& machine)
        : path(machine.kernel().registry().create_service_key("OrvaneFirewire")),
          name{USHORT(path.size() * 2), USHORT(path.size() * 2),
               const_cast<char16_t*>(path.data())} {}
    std::u16string path;
    UNICODE_STRING name;
  };

  sim::MachineOptions options;
};

TEST_F(SettingsFileTest, WhatTheDriverWritesIsReadBackByTheNextMachine) {
  char nickname[kSettingNameBytes];
  name_nickname(nickname, kGuid);
  {
    sim::Machine machine(options);
    Service service(machine);
    ASSERT_EQ(settings_write(&service.name, kSettingSampleRateIndex, 1), STATUS_SUCCESS);
    ASSERT_EQ(settings_write_binary(&service.name, kSettingMasterGuid, kGuid), STATUS_SUCCESS);
    ASSERT_EQ(settings_write_string(&service.name, nickname, "Studio \"A\" 100%"),
              STATUS_SUCCESS);
    machine.run_for(std::chrono::seconds(6));
    // A machine killed now keeps these: the lazy flush has written them.
    EXPECT_NE(file_text().find("\"Sampling Rate Index\"=dword:00000001"), std::string::npos)
        << file_text();

    // Written in the last instant before shutdown: kept by the write at shutdown.
    ASSERT_EQ(settings_write(&service.name, kSettingBufferSize, 128), STATUS_SUCCESS);
    ASSERT_EQ(settings_device_state_write(&service.name, kGuid, 5), STATUS_SUCCESS);
    EXPECT_TRUE(machine.shutdown().empty());
  }
  sim::Machine next(options);
  Service service(next);
  ULONG rate = 0, buffer = 0, state = 0;
  EXPECT_EQ(settings_read(&service.name, kSettingSampleRateIndex, &rate, kDefaultSampleRateIndex),
            STATUS_SUCCESS);
  EXPECT_EQ(rate, 1u);
  EXPECT_EQ(settings_read(&service.name, kSettingBufferSize, &buffer, kDefaultBufferSize),
            STATUS_SUCCESS);
  EXPECT_EQ(buffer, 128u);
  ULONGLONG master = 0;
  EXPECT_EQ(settings_read_binary(&service.name, kSettingMasterGuid, &master), STATUS_SUCCESS);
  EXPECT_EQ(master, kGuid);
  char text[64] = {};
  EXPECT_EQ(settings_read_string(&service.name, nickname, text, sizeof text), STATUS_SUCCESS);
  EXPECT_STREQ(text, "Studio \"A\" 100%");
  EXPECT_EQ(settings_device_state_read(&service.name, kGuid, &state), STATUS_SUCCESS);
  EXPECT_EQ(state, 5u);
}

}  // namespace
}  // namespace orvane
