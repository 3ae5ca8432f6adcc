// The ASIO driver object in a host process of an emulated machine whose control device is the
// scripted stand-in: the test thread is the host's main thread, the object's notification thread
// a platform thread of the same process. The callbacks record what the host is told.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AsioKova.h"
#include "FakeControlDevice.h"
#include "com/module.h"
#include "kernel/emu/Io.h"
#include "kernel/emu/Kernel.h"
#include "kova/control_codes.h"
#include "win32/emu/Environment.h"
#include "win32/windows.h"

namespace orvane::asio::testing {

// What the host's callbacks saw. One host at a time: the callbacks carry no context.
struct HostLog {
  struct Switch {
    int32_t index;
    bool time_info;
    ASIOTime time;
    uint32_t switch_count;  // the shared words as the callback found them
    uint32_t ack_count;
  };
  std::vector<Switch> switches;
  std::vector<int32_t> messages;  // asioMessage selectors, kAsioSupportsTimeInfo included
  bool supports_time_info = false;
  // Runs inside each switch and each reset request (after it is logged).
  std::function<void()> during_switch;
  std::function<void()> during_reset;
  FakeSharedWords* words = nullptr;

  static HostLog* current;
  static ASIOCallbacks callbacks();
};

class AsioObjectTest : public ::testing::Test {
 protected:
  AsioObjectTest();
  ~AsioObjectTest() override;

  // A new object as a host gets it: the class object, then an instance asked for as IASIO.
  IASIO* create();
  // Created and initialized (the test fails when init does).
  IASIO* initialized();
  // Buffers for the first `inputs` inputs and `outputs` outputs at `frames` per half.
  ASIOError buffers(IASIO* driver, int inputs, int outputs, int32_t frames = 256);
  // Lets the notification thread run (the test thread waits `ms` of machine time).
  static void let_run(DWORD ms = 1) { Sleep(ms); }
  // The process's handles: what the object holds beyond the test's own.
  size_t handles() const { return host.handle_count(); }
  win32::Environment& environment() { return win32::Environment::of(kernel); }
  uint64_t now_ms() const { return KeQueryInterruptTime() / 10'000; }
  std::string error_text(IASIO* driver);

  kern::Kernel kernel;
  std::optional<kern::ThreadScope> scope{std::in_place, kernel, "host main"};
  std::optional<FakeControlDevice> fake_device{std::in_place, kernel};
  FakeControlDevice& fake = *fake_device;
  kern::Process& host = kernel.create_process("host");
  std::optional<kern::ProcessScope> acting{std::in_place, host};
  HostLog log;
  ASIOCallbacks callbacks = HostLog::callbacks();
  std::vector<ASIOBufferInfo> infos;
};

}  // namespace orvane::asio::testing
