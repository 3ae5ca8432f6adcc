// The notification thread: which reaction each event runs, how it shares the lock, how failures
// are reported and owed reactions re-run, and how it ends.
#include <algorithm>
#include <stdexcept>

#include "bus_fixture.h"
#include "canned_bus_state.h"
#include "lock.h"

namespace {

using namespace vesk::kova;
using namespace kova;

class BusThreadTest : public BusTest {
 protected:
  void SetUp() override {
    CannedBusState::install(*device, canned);
    make_bus();
    bus->open();
    // The calls made by open are dropped before each test.
    bus->take_calls();
  }
  // The operations the thread ran, without the hooks they called.
  std::vector<std::string> rows() {
    // Hook calls and add_device are removed, leaving one entry per operation the thread ran.
    auto calls = bus->take_calls();
    std::erase_if(calls, [](const std::string& call) {
      return call.starts_with("update_") || call == "add_device";
    });
    return calls;
  }
  // Whether a thread other than the caller can take the lock now.
  bool lock_free() {
    bool taken = false;
    // try_lock runs on another thread, and a lock it takes is released there, so the check leaves
    // the lock as it was.
    on_other_thread([&] {
      taken = try_lock();
      if (taken) unlock(nullptr);
    });
    return taken;
  }
  std::shared_ptr<CannedBusState> canned = std::make_shared<CannedBusState>();
};

// The reaction rows, in the order they must run. The arrival and removal rows differ only in
// arrival's last step, devices_diff.
const std::vector<std::string> kArrival = {"open once",      "refresh",         "devices_scan",
                                           "state_diff",     "devices_changed", "devices_diff"};
const std::vector<std::string> kRemoval = {"open once", "refresh", "devices_scan", "state_diff",
                                           "devices_changed"};
const std::vector<std::string> kConfiguration = {"refresh", "ready_set", "state_diff"};

TEST_F(BusThreadTest, EachEventRunsItsReactionInOrderAndInterfaceReadyNone) {
  const std::pair<uint32_t, std::vector<std::string>> cases[] = {
      {kBusNotificationDeviceArrived, kArrival},
      {kBusNotificationDeviceRemoved, kRemoval},
      {kBusNotificationBusReset, {"ready_reset"}},
      {kBusNotificationConfigChanged, kConfiguration},
      {kBusNotificationInterfaceReady, {}},
      {kBusNotificationDeviceChanged, {"devices_fetch", "devices_diff"}},
  };
  // Interface ready gives an empty row, and it stays set during the 10 s settle, so any busy loop
  // on it would show.
  for (const auto& [event, row] : cases) {
    SCOPED_TRACE(event);
    signal(event);
    settle(10'000);  // interface ready stays set all along: no reaction, no busy loop
    EXPECT_EQ(rows(), row);
  }
  EXPECT_TRUE(bus->errors().empty());
}

TEST_F(BusThreadTest, EventsSignalledWhileTheLockIsBusyRunInEventOrderOncePerKind) {
  lock(nullptr);
  // The lock is held while events are signalled. The thread must neither block its holder nor run
  // anything until unlock. Afterwards the rows follow the order of the event kinds, not the order
  // of signalling. Arrival runs before configuration even though configuration was signalled
  // first, and three configuration signals give one row.
  signal(kBusNotificationConfigChanged);
  signal(kBusNotificationDeviceArrived);
  settle(100);
  signal(kBusNotificationConfigChanged);
  settle(100);
  signal(kBusNotificationConfigChanged);
  settle(100);
  EXPECT_TRUE(rows().empty()) << "the thread never blocks the lock's holder";
  unlock(nullptr);
  settle(100);
  std::vector<std::string> expected = kArrival;
  expected.insert(expected.end(), kConfiguration.begin(), kConfiguration.end());
  EXPECT_EQ(rows(), expected);
}

TEST_F(BusThreadTest, AFailingReactionIsReportedTheLockFreedAndTheThreadWaitsAgain) {
  struct Case {
    const char* name;
    uint32_t event;
    const char* failing;
    std::function<void()> failure;
    std::vector<RecordingBus::Error> reported;
  };
  const auto locked = [] { raise<xptn_driver_locked>("refresh", "true"); };
  // A library exception is reported as thrown. A failure inside the removal's devices_scan is not
  // reported. Any other exception becomes an xptn_internal whose where is the thread function.
  const Case cases[] = {
      {"library failure", kBusNotificationConfigChanged, "refresh", locked,
       {{xptn_driver_locked::kClassPath, "refresh: \"true\""}}},
      {"removal drops it", kBusNotificationDeviceRemoved, "devices_scan", locked, {}},
      {"any other failure", kBusNotificationDeviceChanged, "devices_fetch",
       [] { throw std::runtime_error("not the library's"); },
       {{xptn_internal::kClassPath, "vesk::kova::bus_impl::static_thread_notification"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t reported_before = bus->errors().size();
    bus->fail_next(c.failing, c.failure);
    signal(c.event);
    settle(10);
    // After every kind of failure, the lock must be free again.
    EXPECT_TRUE(lock_free());
    const auto errors = bus->errors();
    ASSERT_EQ(errors.size() - reported_before, c.reported.size());
    for (size_t i = 0; i < c.reported.size(); ++i) {
      EXPECT_EQ(errors[reported_before + i].class_path, c.reported[i].class_path);
      EXPECT_EQ(errors[reported_before + i].where, c.reported[i].where);
    }
    settle(2000);  // a removal owes its row and runs it again
    rows();
    // A lone bus reset must give only its own row, which shows the thread went back to waiting.
    signal(kBusNotificationBusReset);
    settle(10);
    EXPECT_EQ(rows(), std::vector<std::string>{"ready_reset"}) << "waiting again";
  }
}

TEST_F(BusThreadTest, AFailedReopenIsRunAgainEverySecondWithTheLockFreeInBetween) {
  // While opens keep failing, the removal tries one open per second. Between tries the lock stays
  // free, and no tries run back to back.
  device->answer_opens(STATUS_UNSUCCESSFUL);  // the last device gone, a client holds the device
  signal(kBusNotificationDeviceRemoved);
  settle(10);
  EXPECT_EQ(rows(), std::vector<std::string>{"open once"}) << "one attempt, no 50-s loop";
  EXPECT_TRUE(lock_free());
  settle(3000);
  // One attempt per second: three more in 3000 ms.
  EXPECT_EQ(rows(), (std::vector<std::string>{"open once", "open once", "open once"}));
  const unsigned registrations = device->registrations();
  device->answer_opens(STATUS_SUCCESS);
  settle(1000);
  // Once the open succeeds, the full removal row runs and one more registration is sent.
  EXPECT_EQ(rows(), kRemoval);
  EXPECT_EQ(device->registrations(), registrations + 1) << "the driver signals this client again";
  settle(5000);
  EXPECT_TRUE(rows().empty()) << "nothing owed any more";
}

TEST_F(BusThreadTest, ARefreshThatTimedOutInAReconfigurationCatchesUpWhenTheDriverIsReady) {
  signal(kBusNotificationConfigChanged);
  settle(10);
  rows();
  HANDLE ready = bus->events_[kBusNotificationInterfaceReady];
  // With interface ready reset, the configuration refresh waits on it.
  ResetEvent(ready);  // a reconfiguration that takes 12 s
  {
    lock_guard guard(bus);
    canned->state.rate_index = 4;
  }
  signal(kBusNotificationConfigChanged);
  // Within 8000 ms that refresh runs once and fails, and one xptn_device is reported.
  settle(8000);
  EXPECT_EQ(rows(), std::vector<std::string>{"refresh"});
  ASSERT_EQ(bus->errors().size(), 1u);
  EXPECT_EQ(bus->errors()[0].class_path, xptn_device::kClassPath);
  EXPECT_TRUE(lock_free()) << "owing, the thread does not hold the lock to wait";
  // Another 4000 ms passes with ready still unset, and no second refresh runs.
  settle(4000);
  EXPECT_TRUE(rows().empty()) << "not ready yet";
  SetEvent(ready);  // the driver ends the reconfiguration with interface ready alone
  bus->take_calls();
  settle(1000);
  // Setting ready alone brings back the owed reaction, and its state_diff picks up the rate change
  // made under the lock.
  EXPECT_EQ(bus->take_calls(), (std::vector<std::string>{"refresh", "ready_set", "state_diff",
                                                         "update_clock"}));
  EXPECT_EQ(bus->clock(), 4u);
  settle(3000);
  EXPECT_TRUE(rows().empty());
}

TEST_F(BusThreadTest, DeletingTheBusFromTheLocksHolderEndsThePollingThreadWithinAMillisecond) {
  lock(nullptr);
  signal(kBusNotificationDeviceChanged);
  settle(50);  // the thread polls the lock
  const size_t handles = process.handle_count();
  const uint32_t start = pal::time();
  // The lock is still held when the bus is deleted. The polling thread must end within 1 ms
  // without needing the unlock.
  delete bus;
  bus = nullptr;
  EXPECT_LE(pal::time() - start, 1u);
  unlock(nullptr);
  // Deleting releases nine handles: the driver handle, six events, the ready event and the thread.
  EXPECT_EQ(process.handle_count(), handles - 9) << "driver handle, six events, ready, thread";
  // Called with nullptr, the thread function returns 0 at once.
  EXPECT_EQ(bus_impl::static_thread_notification(nullptr), 0u);
}

TEST_F(BusThreadTest, AFailedCreateThrowsItsResourceFailureAndLeavesNothingBehind) {
  struct Case {
    unsigned nth_event;  // 0: none
    bool thread_fails;
    const char* condition;
  };
  // Failing event creation 1, 4 or 6 stops at one of the six notification events. Failing the
  // seventh stops at the ready event. A thread failure stops at m_hThread. Every path must be
  // fully undone by delete.
  const Case cases[] = {{1, false, "!m_hEvents[event]"}, {4, false, "!m_hEvents[event]"},
                        {6, false, "!m_hEvents[event]"}, {7, false, "!m_hReady"},
                        {0, true, "!m_hThread"}};
  const size_t handles = process.handle_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition);
    auto& environment = win32::Environment::of(kernel);
    if (c.nth_event) environment.fail_event_creation(c.nth_event, ERROR_NOT_ENOUGH_MEMORY);
    if (c.thread_fails) environment.fail_thread_creation(1, ERROR_NOT_ENOUGH_MEMORY);
    auto* failed = new RecordingBus;
    try {
      failed->create(nullptr, "OrvaneFirewire");
      ADD_FAILURE() << "created";
    } catch (const xptn_resource& failure) {
      EXPECT_EQ(failure.where(),
                std::string("vesk::kova::bus_impl::create: \"") + c.condition + "\"");
    }
    delete failed;
    EXPECT_EQ(process.handle_count(), handles);
  }

  // The machine's pool refusing each allocation of create in turn, until create needs no more.
  const size_t blocks = kernel.pool().live_blocks().size();
  std::vector<std::string> conditions;
  // Allocation nth is refused, for nth from 1 upward. Each refused create must leave no handles
  // and no pool blocks behind. The first nth that lets create succeed ends the loop.
  for (uint64_t nth = 1; nth < 32; ++nth) {
    kernel.pool().fail_nth_allocation(nth);
    auto* failed = new RecordingBus;
    bool created = false;
    try {
      failed->create(nullptr, "OrvaneFirewire");
      created = true;
    } catch (const xptn_resource& failure) {
      conditions.push_back(failure.where());
    }
    delete failed;
    kernel.pool().clear_faults();
    EXPECT_EQ(process.handle_count(), handles) << nth;
    if (created) break;  // its ended thread is reaped later; the teardown checks for leaks
    EXPECT_EQ(kernel.pool().live_blocks().size(), blocks) << nth;
  }
  ASSERT_FALSE(conditions.empty());
  EXPECT_EQ(conditions.back(), "vesk::kova::bus_impl::create: \"!m_hThread\"")
      << "the thread object is the last allocation";
}

}  // namespace
