// The notification thread: what the host is told at each switch and reset, how each switch is
// acknowledged, how the callbacks end with disposeBuffers and with the last release, and how the
// thread is scheduled.
#include <atomic>

#include "asio_object_fixture.h"

namespace orvane::asio::testing {
namespace {

using kova::kIoctlAsioStop;

class AsioThreadTest : public AsioObjectTest {
 protected:
  // Initialized, with buffers, started.
  IASIO* running(bool time_info) {
    log.supports_time_info = time_info;
    IASIO* driver = initialized();
    EXPECT_EQ(buffers(driver, 2, 2), ASE_OK);
    EXPECT_EQ(driver->start(), ASE_OK);
    return driver;
  }
};

TEST_F(AsioThreadTest, EachSwitchNamesTheOtherHalfAndIsAcknowledgedAfterTheCallback) {
  for (const bool time_info : {false, true}) {
    SCOPED_TRACE(time_info);
    IASIO* driver = running(time_info);
    log.switches.clear();
    for (uint32_t n = 1; n <= 4; ++n) {
      fake.period(n % 2, 256);  // the half the driver fills next
      let_run();
      ASSERT_EQ(log.switches.size(), n);
      const HostLog::Switch& s = log.switches.back();
      EXPECT_EQ(s.index, n % 2 == 0 ? 1 : 0);
      EXPECT_EQ(s.time_info, time_info);
      EXPECT_EQ(s.switch_count, n);
      EXPECT_EQ(s.ack_count, n - 1);  // during the callback: the previous one
      EXPECT_EQ(fake.words().ack_count, n);
    }
    driver->Release();
  }
}

TEST_F(AsioThreadTest, TimeInfoCarriesPositionStampAndTimeCode) {
  IASIO* driver = running(true);
  // The time info as createBuffers prepared it.
  fake.period(0, 1000);
  let_run();
  ASSERT_EQ(log.switches.size(), 1u);
  const ASIOTime& first = log.switches[0].time;
  EXPECT_EQ(first.timeInfo.speed, 1.0);
  EXPECT_EQ(first.timeInfo.sampleRate, 48000.0);
  EXPECT_EQ(first.timeInfo.flags, kSystemTimeValid | kSamplePositionValid | kSampleRateValid);
  EXPECT_EQ(first.timeInfo.samplePosition.lo, 1000u);
  EXPECT_EQ(first.timeInfo.samplePosition.hi, 0u);
  const uint64_t stamp = fake.words().time_stamp;
  EXPECT_EQ(first.timeInfo.systemTime.lo, uint32_t(stamp));
  EXPECT_EQ(first.timeInfo.systemTime.hi, uint32_t(stamp >> 32));
  EXPECT_EQ(first.timeCode.speed, 1.0);
  EXPECT_EQ(first.timeCode.flags, kTcValid | kTcRunning);
  EXPECT_EQ(first.timeCode.timeCodeSamples.lo, 0u);  // time code off

  // Time code on: ten minutes of samples ahead of the position. A clock source change shows in
  // exactly one callback.
  EXPECT_EQ(driver->future(kAsioEnableTimeCodeRead, nullptr), ASE_SUCCESS);
  EXPECT_EQ(driver->setClockSource(0), ASE_OK);
  for (int n = 0; n < 3; ++n) {
    fake.period(n % 2, 0);
    let_run();
  }
  ASSERT_EQ(log.switches.size(), 4u);
  EXPECT_EQ(log.switches[1].time.timeCode.timeCodeSamples.lo, 28'801'000u);
  EXPECT_EQ(log.switches[1].time.timeCode.timeCodeSamples.hi, 0u);
  EXPECT_TRUE(log.switches[1].time.timeInfo.flags & kClockSourceChanged);
  EXPECT_FALSE(log.switches[2].time.timeInfo.flags & kClockSourceChanged);
  EXPECT_FALSE(log.switches[3].time.timeInfo.flags & kClockSourceChanged);
  driver->Release();
}

TEST_F(AsioThreadTest, SwitchesWhileStoppedAndSwitchesTheThreadWasLateForAreNotAnswered) {
  IASIO* driver = running(false);
  // Two boundaries before the thread wakes: one callback, acknowledging the later count; the
  // driver sees the first one missed.
  fake.period(1, 256);
  fake.period(0, 256);
  let_run();
  ASSERT_EQ(log.switches.size(), 1u);
  EXPECT_EQ(log.switches[0].index, 1);
  EXPECT_EQ(fake.words().ack_count, 2u);

  ASSERT_EQ(driver->stop(), ASE_OK);
  fake.period(1, 256);
  let_run();
  EXPECT_EQ(log.switches.size(), 1u);
  EXPECT_EQ(fake.words().ack_count, 0u);  // cleared by stop, not written since
  driver->Release();
}

TEST_F(AsioThreadTest, AResetReachesTheHostOnlyWhileItHasBuffers) {
  IASIO* driver = initialized();
  (void)environment().take_debug_output();
  fake.reset();
  let_run();
  EXPECT_EQ(environment().take_debug_output(), "\n\n\n Driver Reset Event!\n\n");
  EXPECT_TRUE(log.messages.empty());

  ASSERT_EQ(buffers(driver, 1, 1), ASE_OK);
  log.messages.clear();
  fake.reset();
  let_run();
  EXPECT_EQ(log.messages, std::vector<int32_t>{kAsioResetRequest});
  EXPECT_EQ(environment().take_debug_output(), "\n\n\n Driver Reset Event!\n\n");
  driver->Release();
}

TEST_F(AsioThreadTest, DisposeWaitsForACallbackUnderWayAndNoneStartsAfterIt) {
  IASIO* driver = running(false);
  std::atomic<uint64_t> callback_end{0};
  log.during_switch = [&] {
    Sleep(100);  // a slow host
    callback_end = now_ms();
  };
  fake.period(1, 256);
  let_run();  // the callback has begun
  ASSERT_EQ(log.switches.size(), 1u);
  ASSERT_EQ(callback_end.load(), 0u);
  EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
  EXPECT_NE(callback_end.load(), 0u);
  EXPECT_GE(now_ms(), callback_end.load());
  log.during_switch = nullptr;
  fake.period(0, 256);
  let_run(10);
  EXPECT_EQ(log.switches.size(), 1u);
  driver->Release();
}

TEST_F(AsioThreadTest, AHostThatReleasesInsideACallbackEndsTheSessionWithoutWaitingForItself) {
  IASIO* driver = running(false);
  const size_t before = handles();
  bool released = false;
  log.during_reset = [&] {
    EXPECT_EQ(driver->Release(), 0u);
    released = true;
  };
  fake.reset();
  let_run(10);
  ASSERT_TRUE(released);
  // The thread stopped the client and ended the session after the callback: its handles, the
  // driver's handle and the module's objects are gone.
  EXPECT_EQ(fake.count(kIoctlAsioStop), 1u);
  EXPECT_FALSE(fake.session_open());
  EXPECT_EQ(fake.open_handles(), 0);
  EXPECT_EQ(handles(), before - 5);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(AsioThreadTest, TheThreadRunsTimeCriticalAndAsAProAudioTaskOnWindows60Only) {
  struct Case {
    DWORD major;
    DWORD minor;
    bool avrt;
    std::vector<std::string> calls;  // of LoadLibraryA and the avrt functions, in order
  };
  const Case cases[] = {
      {6, 0, false, {"LoadLibraryA avrt.dll"}},  // the system lacks it
      {6,
       0,
       true,
       {"LoadLibraryA avrt.dll", "AvSetMmThreadCharacteristicsA Pro Audio",
        "AvRevertMmThreadCharacteristics "}},
      {6, 1, true, {}},
      {5, 1, true, {}},
  };
  bool avrt_added = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + (c.avrt ? "" : " bare"));
    if (c.avrt && !avrt_added) {
      environment().add_module(win32::avrt_module());
      avrt_added = true;
    }
    if (!c.avrt && avrt_added) GTEST_FAIL() << "cases without avrt come first";
    environment().set_version({c.major, c.minor, 6000, ""});
    environment().clear_calls();
    IASIO* driver = initialized();
    let_run();
    DWORD thread = 0;
    for (const win32::Call& call : environment().calls())
      if (call.function == "SetThreadPriority") thread = call.thread_id;
    ASSERT_NE(thread, 0u);
    EXPECT_EQ(environment().thread_priority(thread), THREAD_PRIORITY_TIME_CRITICAL);
    EXPECT_EQ(environment().mm_task(thread), c.calls.size() > 1 ? "Pro Audio" : "");
    driver->Release();
    std::vector<std::string> calls;
    for (const win32::Call& call : environment().calls()) {
      if (call.function != "LoadLibraryA" && call.function.rfind("Av", 0) != 0) continue;
      EXPECT_EQ(call.thread_id, thread);
      calls.push_back(call.function + " " + call.argument);
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(environment().mm_task(thread), "");
  }
}

}  // namespace
}  // namespace orvane::asio::testing
