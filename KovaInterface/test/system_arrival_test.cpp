// The system object on a machine running the real bus driver: its window hears the driver's
// device interface come and go, the creating thread's pumping wakes the arrival thread, and
// creation, failures and teardown leave nothing behind.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "recording_system.h"
#include "system_machine_fixture.h"
#include "win32/emu/Environment.h"

namespace {

using namespace vesk::kova;
using Answer = RecordingSystem::answer;

// Upper bound for waiting on the recording system's events.
constexpr DWORD kArrivalWaitMs = 5000;

class SystemArrivalTest : public SystemMachineTest {
 protected:
  // Destroys the system while the process and machine that the base fixture tears down still
  // exist.
  ~SystemArrivalTest() override { system.reset(); }

  RecordingSystem& create() {
    system = std::make_unique<RecordingSystem>();
    system->create();
    // Clears the signal so that later waits see only arrivals that come after create.
    ResetEvent(system->called);  // a present device's arrival inside create
    return *system;
  }
  // Pumps until a bus arrival began (on the arrival thread) or the wait ran out.
  bool pump_until_called() {
    pump();
    return WaitForSingleObject(system->called, kArrivalWaitMs) == WAIT_OBJECT_0;
  }
  // Posts one device-change message to the system's window, pumps it and lets the arrival
  // thread act on it; the scans it caused.
  int scans_after(WPARAM event) {
    const int before = system->scans.load();
    // The window belongs to this thread, so the message is handled only when pump dispatches it;
    // the 200 ms that follow give the arrival thread time to scan.
    EXPECT_TRUE(PostMessageA(system->window(), WM_DEVICECHANGE, event, 0));
    pump();
    run_ms(200);
    return system->scans.load() - before;
  }

  std::unique_ptr<RecordingSystem> system;
};

TEST_F(SystemArrivalTest, WithoutAnInterfaceNothingRunsUntilThePluggedDevicesMessageIsPumped) {
  boot({});
  create();
  EXPECT_TRUE(system->arrivals().empty());
  // The count of one is taken before plug, so the later arrival has to come from the pumped
  // message.
  EXPECT_EQ(system->scans.load(), 1) << "the first scan, inside create";

  plug("quel");
  run_ms(1000);
  // Virtual time alone does not deliver the device-change message; it has to be dispatched on this
  // thread.
  EXPECT_TRUE(system->arrivals().empty()) << "the message waits in the creating thread's queue";

  ASSERT_TRUE(pump_until_called());
  const auto arrivals = system->arrivals();
  ASSERT_EQ(arrivals.size(), 1u);
  EXPECT_EQ(arrivals[0].id, "OrvaneFirewire");
  // After create, scans run on the arrival thread, which the pumped message wakes.
  EXPECT_NE(arrivals[0].thread, GetCurrentThreadId()) << "the arrival thread scans";
}

TEST_F(SystemArrivalTest, APresentDeviceIsArrivedInsideCreateOnTheCallersThread) {
  boot({"tamberlo"});
  create();
  const auto arrivals = system->arrivals();
  ASSERT_EQ(arrivals.size(), 1u);
  EXPECT_EQ(arrivals[0].id, "OrvaneFirewire");
  // A device present at create is arrived synchronously within create.
  EXPECT_EQ(arrivals[0].thread, GetCurrentThreadId());
}

TEST_F(SystemArrivalTest, ArrivalAndRemovalMessagesScanOnceEachAndOtherMessagesNever) {
  boot({});
  create();
  EXPECT_EQ(scans_after(DBT_DEVICEARRIVAL), 1);
  EXPECT_EQ(scans_after(DBT_DEVICEREMOVECOMPLETE), 1);
  EXPECT_EQ(scans_after(DBT_DEVICEQUERYREMOVE), 0);
  EXPECT_EQ(scans_after(0x0007), 0) << "a device-node change";
  // This message is counted inside the next scans_after window, so the zero there also shows that
  // a WM_USER message carrying the arrival code does not scan.
  EXPECT_TRUE(PostMessageA(system->window(), WM_USER, DBT_DEVICEARRIVAL, 0));
  EXPECT_EQ(scans_after(0x0018), 0) << "another message number, then a configuration change";
}

TEST_F(SystemArrivalTest, PresentFollowsTheLastInterfaceAndReadsAFailedEnumerationAsNone) {
  boot({"tamberlo", "quel"});
  create();
  // Baseline for checking that no enumeration handle is left open by the present calls below.
  const size_t handles = process->handle_count();
  EXPECT_TRUE(system->present("OrvaneFirewire"));
  unplug(machine->device(0));
  // With a device still plugged, present is true even for an id that matches no device.
  EXPECT_TRUE(system->present("any id")) << "one device is left";
  // The failure applies to the next SetupDiGetClassDevsA call only, and present reads it as no
  // device.
  win32::Environment::of(machine->kernel()).fail_next_call("SetupDiGetClassDevsA",
                                                           ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(system->present("OrvaneFirewire"));
  EXPECT_TRUE(system->present("OrvaneFirewire")) << "the failure was for one call";
  unplug(machine->device(1));
  EXPECT_FALSE(system->present("OrvaneFirewire"));
  EXPECT_EQ(process->handle_count(), handles) << "no information set is left open";
}

TEST_F(SystemArrivalTest, EachFailingCreateStepThrowsItsConditionAndIsUndone) {
  boot({"tamberlo"});
  struct Case {
    const char* step;
    std::function<void(win32::Environment&)> plan;
    const char* condition;
  };
  const Case cases[] = {
      {"event", [](win32::Environment& env) { env.fail_event_creation(1, ERROR_NOT_ENOUGH_MEMORY); },
       "!static_event_device_arrival_removal"},
      {"thread",
       [](win32::Environment& env) { env.fail_thread_creation(1, ERROR_NOT_ENOUGH_MEMORY); },
       "!m_hThread"},
      {"module", [](win32::Environment& env) { env.fail_next_call("GetModuleHandleA", 126); },
       "!hInstance"},
      {"class",
       [](win32::Environment& env) {
         env.fail_next_call("RegisterClassExA", ERROR_NOT_ENOUGH_MEMORY);
       },
       "!::RegisterClassEx(&wndcls)"},
      {"window",
       [](win32::Environment& env) {
         env.fail_next_call("CreateWindowExA", ERROR_NOT_ENOUGH_MEMORY);
       },
       "!m_hWnd"},
      {"registration",
       [](win32::Environment& env) {
         env.fail_next_call("RegisterDeviceNotificationA", ERROR_NOT_ENOUGH_MEMORY);
       },
       "!m_hDevNotify"},
  };
  auto& environment = win32::Environment::of(machine->kernel());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    // The recording system's own three events come first: the event failure counts them.
    auto tried = std::make_unique<RecordingSystem>();
    // Taken after the recording system exists, so the count includes its three events.
    const size_t handles = process->handle_count();
    c.plan(environment);
    try {
      tried->create();
      ADD_FAILURE() << "created";
    } catch (const xptn_resource& failure) {
      // Each failed step throws xptn_resource whose where text names create and the failed
      // condition.
      EXPECT_EQ(failure.where(),
                vesk::exception::where_text("vesk::kova::system_impl::create", c.condition));
      EXPECT_EQ(failure.class_path(), xptn_resource::kClassPath);
    }
    EXPECT_TRUE(tried->arrivals().empty());
    tried.reset();
    // Minus three for the recording system's own events: whatever the failed create opened was
    // closed again.
    EXPECT_EQ(process->handle_count(), handles - 3) << "only the recording events were closed";
    EXPECT_EQ(process->handle_count(), handles_at_start);

    // A new create must not be refused as a second system, so the failed create must not leave the
    // one-system guard set.
    auto next = std::make_unique<RecordingSystem>();
    EXPECT_NO_THROW(next->create()) << "a new system after the failed one";
    // One arrival, because the plugged device is present when create runs.
    EXPECT_EQ(next->arrivals().size(), 1u);
  }
}

TEST_F(SystemArrivalTest, ArrivalThreadFailuresReachOnErrorAndTheNextMessageScansAgain) {
  boot({"tamberlo"});
  create();
  system->answer_with(Answer::library_failure);
  EXPECT_EQ(scans_after(DBT_DEVICEARRIVAL), 1);
  ASSERT_EQ(WaitForSingleObject(system->failed, kArrivalWaitMs), WAIT_OBJECT_0);
  system->answer_with(Answer::runtime_error);
  EXPECT_EQ(scans_after(DBT_DEVICEREMOVECOMPLETE), 1);
  ASSERT_EQ(WaitForSingleObject(system->failed, kArrivalWaitMs), WAIT_OBJECT_0);
  system->answer_with(Answer::none);
  EXPECT_EQ(scans_after(DBT_DEVICEARRIVAL), 1);

  const auto failures = system->failures();
  ASSERT_EQ(failures.size(), 2u);
  // A library failure reaches the error callback with its own class and where text.
  EXPECT_EQ(failures[0].class_path, xptn_device_timeout::kClassPath) << "passed on unchanged";
  EXPECT_EQ(failures[0].where, vesk::exception::where_text("bus_arrival", "scripted"));
  EXPECT_EQ(failures[1].class_path, xptn_internal::kClassPath);
  // Any other exception reaches the callback as xptn_internal, with the thread function's name and
  // no condition.
  EXPECT_EQ(failures[1].where, "thread_device_arrival_removal") << "no condition";
  // One arrival inside create plus three from the posted messages; the arrivals that failed still
  // count.
  EXPECT_EQ(system->arrivals().size(), 4u);
}

TEST_F(SystemArrivalTest, DestroyingWhileTheThreadWaitsReturnsAndLeavesNothing) {
  boot({"tamberlo"});
  create();
  // Lets the arrival thread settle into its wait before the system is destroyed.
  run_ms(100);
  system.reset();
  EXPECT_EQ(process->handle_count(), handles_at_start);
  auto again = std::make_unique<RecordingSystem>();
  EXPECT_NO_THROW(again->create());
}

TEST_F(SystemArrivalTest, DestroyingDuringABlockedArrivalEndsTheThreadBeforeTheObjectGoes) {
  boot({"tamberlo"});
  create();
  // With block set, the arrival waits on release inside bus_arrival.
  system->block.store(true);
  ASSERT_TRUE(PostMessageA(system->window(), WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0));
  ASSERT_TRUE(pump_until_called()) << "the arrival thread is inside bus_arrival";

  // Lets the arrival go on once the destruction below is waiting for the thread.
  HANDLE release = system->release;
  HANDLE releaser = CreateThread(
      nullptr, 0,
      [](LPVOID event) -> DWORD {
        // The delay is meant to let system.reset() start waiting for the arrival thread before the
        // event is set.
        Sleep(300);
        SetEvent(static_cast<HANDLE>(event));
        return 0;
      },
      release, 0, nullptr);
  ASSERT_NE(releaser, nullptr);
  // A static flag, so it is cleared before the destruction under test.
  RecordingSystem::last_stopped_after_return = false;
  system.reset();
  // The flag shows that the thread was stopped only after bus_arrival had returned.
  EXPECT_TRUE(RecordingSystem::last_stopped_after_return);
  // The releaser's handle is closed here so that the handle count below matches the baseline.
  WaitForSingleObject(releaser, INFINITE);
  CloseHandle(releaser);
  EXPECT_EQ(process->handle_count(), handles_at_start);
}

TEST_F(SystemArrivalTest, ASecondSystemIsRefusedAndTheFirstKeepsHearingArrivals) {
  boot({});
  create();
  {
    RecordingSystem second;
    try {
      second.create();
      ADD_FAILURE() << "a second system was created";
    } catch (const xptn_resource& failure) {
      EXPECT_EQ(failure.where(),
                vesk::exception::where_text("vesk::kova::system_impl::create", "g_system_exists"));
    }
  }
  plug("quel");
  // Destroying the refused second system must leave the first system's window and thread running.
  ASSERT_TRUE(pump_until_called()) << "the first system's window and thread still work";
  EXPECT_EQ(system->arrivals().size(), 1u);
}

}  // namespace
