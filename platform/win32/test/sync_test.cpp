// Events, waits, Sleep and threads, on the machine's virtual clock.
#include <chrono>
#include <vector>

#include "win32_fixture.h"

namespace {

using SyncTest = Win32Test;

// Virtual interrupt time in 100 ns units, so one millisecond is 10,000 units; the time checks
// below compare against milliseconds times 10'000.
ULONGLONG now_100ns() {
  return KeQueryInterruptTime();
}

// The events are manual-reset, so a satisfied wait leaves them set, and only the reset at the top
// of each case clears the previous pattern.
TEST_F(SyncTest, WaitAnyReturnsTheLowestSignalledIndexAndAHandleMayRepeat) {
  HANDLE a = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HANDLE b = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HANDLE c = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  struct Case {
    std::vector<HANDLE> handles;
    std::vector<HANDLE> signalled;
    DWORD result;
  };
  // Each case gives the handle array, the events set before a zero time-out wait-any, and the
  // result; with {b, a, a} and only a set the answer is index 1, the first place a appears.
  const Case cases[] = {
      {{a, b, c}, {c, b}, WAIT_OBJECT_0 + 1},
      {{a, b, c}, {a, b, c}, WAIT_OBJECT_0},
      {{b, a, a}, {a}, WAIT_OBJECT_0 + 1},
      {{c, b, c}, {c}, WAIT_OBJECT_0},
      {{a, b}, {}, WAIT_TIMEOUT},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Case& k = cases[i];
    for (HANDLE h : {a, b, c}) ResetEvent(h);
    for (HANDLE h : k.signalled) SetEvent(h);
    EXPECT_EQ(WaitForMultipleObjects(DWORD(k.handles.size()), k.handles.data(), FALSE, 0),
              k.result);
  }
  for (HANDLE h : {a, b, c}) CloseHandle(h);
}

TEST_F(SyncTest, WaitAllNeedsEveryObjectAndRefusesARepeatedHandle) {
  HANDLE a = CreateEvent(nullptr, FALSE, TRUE, nullptr);
  HANDLE b = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  const HANDLE both[] = {a, b};
  // The wait-all fails while b is clear and must not consume a on the way, or the next wait-all
  // could not succeed.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
  SetEvent(b);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT) << "auto-reset events were consumed";

  const HANDLE twice[] = {a, a};
  SetLastError(0);
  // Wait-all rejects a handle given twice outright, instead of letting one event fill two slots.
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(a);
  CloseHandle(b);
}

TEST_F(SyncTest, AutoResetReleasesOneWaitManualResetStaysUntilReset) {
  HANDLE automatic = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  HANDLE manual = CreateEvent(nullptr, TRUE, TRUE, nullptr);
  EXPECT_TRUE(SetEvent(automatic));
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  CloseHandle(automatic);
  CloseHandle(manual);
}

// Both waits expire on the virtual clock: the 2000 ms time-out moves it by exactly 20,000,000
// units, and the whole test still takes under one real second.
TEST_F(SyncTest, TimeOutsAndSleepRunOnTheVirtualClock) {
  HANDLE never = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  const auto wall_start = std::chrono::steady_clock::now();
  ULONGLONG start = now_100ns();
  EXPECT_EQ(WaitForSingleObject(never, 2000), WAIT_TIMEOUT);
  EXPECT_EQ(now_100ns() - start, 2000 * 10'000ull);
  start = now_100ns();
  Sleep(1500);
  EXPECT_EQ(now_100ns() - start, 1500 * 10'000ull);
  EXPECT_LT(std::chrono::steady_clock::now() - wall_start, std::chrono::seconds(1));
  CloseHandle(never);
}

TEST_F(SyncTest, BadHandlesFailWithInvalidHandle) {
  HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  CloseHandle(event);
  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(event));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Named events are refused rather than shared, with ERROR_NOT_SUPPORTED.
  EXPECT_EQ(CreateEvent(nullptr, TRUE, FALSE, "named"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

// Shared by the test and worker; the test creates both events and closes them.
struct ThreadRecord {
  HANDLE started;  // the creating thread's event, used from the new thread
  // The worker blocks on this until the test sets it, so the test can inspect the thread while it
  // is still alive.
  HANDLE proceed;
  DWORD last_error_seen = 0;
};

DWORD WINAPI worker(LPVOID parameter) {
  auto* record = static_cast<ThreadRecord*>(parameter);
  // Read first in the new thread, so it shows a fresh thread's starting last error and not the
  // creator's ERROR_ACCESS_DENIED.
  record->last_error_seen = GetLastError();
  // Shows that a worker's error does not leak back to the creating thread.
  SetLastError(ERROR_BUSY);
  SetEvent(record->started);
  WaitForSingleObject(record->proceed, INFINITE);
  Sleep(10);
  return 0;
}

TEST_F(SyncTest, ThreadSharesTheProcessHandlesAndItsHandleSignalsAtTheEnd) {
  ThreadRecord record{CreateEvent(nullptr, FALSE, FALSE, nullptr),
                      CreateEvent(nullptr, FALSE, FALSE, nullptr)};
  SetLastError(ERROR_ACCESS_DENIED);
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, worker, &record, 0, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(WaitForSingleObject(record.started, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(record.last_error_seen, 0u) << "each thread has its own last error";
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // CreateThread succeeded
  // The worker is still blocked on proceed, so its handle is not yet signalled.
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
  SetEvent(record.proceed);
  const HANDLE both[] = {thread, record.started};
  // started is auto-reset and was consumed above, and the worker never sets it again, so only the
  // thread's end can satisfy this wait.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "an ended thread stays signalled";
  EXPECT_FALSE(SetEvent(thread)) << "a thread is not an event";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  for (HANDLE h : {thread, record.started, record.proceed}) EXPECT_TRUE(CloseHandle(h));
}

TEST_F(SyncTest, WaitAnyConsumesOnlyTheAutoResetEventItReportsAndRepeatedSetsMerge) {
  HANDLE first = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  HANDLE second = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  const HANDLE both[] = {first, second};
  SetEvent(second);
  SetEvent(first);
  SetEvent(first);  // still one signal
  // Both are set, so the lowest index wins and only first is consumed; second stays set for the
  // next call.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
  CloseHandle(first);
  CloseHandle(second);
}

// A waiter like a notification thread: it reports which event woke it, each time.
struct Waiter {
  HANDLE events[2];
  HANDLE stop;
  std::vector<DWORD> results;
};

// Loops until stop, index 2, is reported; every other result is appended in order, and Sleep(1)
// lets the test run between waits.
DWORD WINAPI wait_and_report(LPVOID parameter) {
  auto* waiter = static_cast<Waiter*>(parameter);
  const HANDLE handles[] = {waiter->events[0], waiter->events[1], waiter->stop};
  for (;;) {
    const DWORD result = WaitForMultipleObjects(3, handles, FALSE, INFINITE);
    if (result == WAIT_OBJECT_0 + 2) return 0;
    waiter->results.push_back(result);
    Sleep(1);
  }
}

TEST_F(SyncTest, ABlockedWaiterTakesTheFirstSignalAndFindsTheRestOnItsNextWaits) {
  Waiter waiter{{CreateEvent(nullptr, FALSE, FALSE, nullptr),
                 CreateEvent(nullptr, FALSE, FALSE, nullptr)},
                CreateEvent(nullptr, FALSE, FALSE, nullptr),
                {}};
  HANDLE thread = CreateThread(nullptr, 0, wait_and_report, &waiter, 0, nullptr);
  Sleep(10);  // the waiter blocks
  SetEvent(waiter.events[1]);  // wakes it
  SetEvent(waiter.events[0]);  // before it runs
  SetEvent(waiter.events[0]);  // merges with the one before
  Sleep(10);
  SetEvent(waiter.events[1]);
  Sleep(10);
  SetEvent(waiter.stop);
  WaitForSingleObject(thread, INFINITE);
  // The first result is 1 even though events[0] was set before the waiter ran: the wake was
  // settled when events[1] was signalled, and the merged events[0] signal is found on the next
  // wait.
  EXPECT_EQ(waiter.results, (std::vector<DWORD>{WAIT_OBJECT_0 + 1, WAIT_OBJECT_0, WAIT_OBJECT_0 + 1}));
  for (HANDLE h : {thread, waiter.events[0], waiter.events[1], waiter.stop}) CloseHandle(h);
}

struct Contender {
  HANDLE mutex;
  DWORD first_try = 0;
  DWORD second_try = 0;
  ULONGLONG owned_at = 0;
};

DWORD WINAPI contend(LPVOID parameter) {
  auto* contender = static_cast<Contender*>(parameter);
  // Expires after 100 ms because the test holds the mutex twice at this point.
  contender->first_try = WaitForSingleObject(contender->mutex, 100);
  contender->second_try = WaitForSingleObject(contender->mutex, INFINITE);
  contender->owned_at = now_100ns();
  Sleep(50);
  ReleaseMutex(contender->mutex);
  return 0;
}

TEST_F(SyncTest, MutexIsRecursiveForItsOwnerAndPassesOnAtTheLastRelease) {
  Contender contender{CreateMutexA(nullptr, TRUE, nullptr)};
  ASSERT_NE(contender.mutex, nullptr);
  EXPECT_EQ(WaitForSingleObject(contender.mutex, 0), WAIT_OBJECT_0) << "the owner takes it again";
  const ULONGLONG start = now_100ns();
  HANDLE thread = CreateThread(nullptr, 0, contend, &contender, 0, nullptr);
  // Timeline from start: the contender's first try expires at 100 ms, the release at 500 ms only
  // drops the count to one, and the release at 1000 ms hands the mutex over, so owned_at is start
  // plus 1000 ms.
  Sleep(500);
  EXPECT_TRUE(ReleaseMutex(contender.mutex));
  Sleep(500);
  EXPECT_EQ(contender.owned_at, 0u) << "not yet: still held once";
  EXPECT_TRUE(ReleaseMutex(contender.mutex));
  // The test no longer owns the mutex, so a third release fails with ERROR_NOT_OWNER.
  EXPECT_FALSE(ReleaseMutex(contender.mutex));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

  // Now the contender owns it: a wait with a time-out runs out, a wait-any takes the event.
  HANDLE event = CreateEvent(nullptr, FALSE, TRUE, nullptr);
  const HANDLE either[] = {contender.mutex, event};
  EXPECT_EQ(WaitForSingleObject(contender.mutex, 10), WAIT_TIMEOUT);
  // The event is auto-reset and set, so this returns index 1 at once and clears it; the next
  // wait-any then blocks until the contender releases after its Sleep(50), at 1000 + 50 = 1050 ms.
  EXPECT_EQ(WaitForMultipleObjects(2, either, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(2, either, FALSE, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(now_100ns() - start, 1050 * 10'000ull) << "taken when the contender let go";
  EXPECT_TRUE(ReleaseMutex(contender.mutex));

  WaitForSingleObject(thread, INFINITE);
  EXPECT_EQ(contender.first_try, WAIT_TIMEOUT);
  EXPECT_EQ(contender.second_try, WAIT_OBJECT_0);
  EXPECT_EQ(contender.owned_at - start, 1000 * 10'000ull);
  EXPECT_EQ(CreateMutexA(nullptr, FALSE, "named"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_FALSE(ReleaseMutex(event)) << "an event is not a mutex";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  for (HANDLE h : {thread, contender.mutex, event}) CloseHandle(h);
}

// Takes the mutex and returns while still owning it.
DWORD WINAPI take_and_end(LPVOID mutex) {
  WaitForSingleObject(mutex, INFINITE);
  return 0;
}

// The verifier stop ends the process, so this runs as a death test, which the fixture sets to the
// threadsafe style for a process with several threads.
TEST_F(SyncTest, AThreadThatEndsOwningAMutexStopsTheMachine) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  EXPECT_DEATH(
      {
        HANDLE thread = CreateThread(nullptr, 0, take_and_end, mutex, 0, nullptr);
        WaitForSingleObject(thread, INFINITE);
      },
      "VERIFIER STOP.*ended owning a mutex");
  CloseHandle(mutex);
}

}  // namespace
