// Events, waits, Sleep and threads, on the machine's virtual clock.
#include <chrono>
#include <vector>

#include "win32_fixture.h"

namespace {

using SyncTest = Win32Test;

ULONGLONG now_100ns() {
  return KeQueryInterruptTime();
}

TEST_F(SyncTest, WaitAnyReturnsTheLowestSignalledIndexAndAHandleMayRepeat) {
  HANDLE a = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HANDLE b = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HANDLE c = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  struct Case {
    std::vector<HANDLE> handles;
    std::vector<HANDLE> signalled;
    DWORD result;
  };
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
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
  SetEvent(b);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT) << "auto-reset events were consumed";

  const HANDLE twice[] = {a, a};
  SetLastError(0);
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
  EXPECT_EQ(CreateEvent(nullptr, TRUE, FALSE, "named"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

struct ThreadRecord {
  HANDLE started;  // the creating thread's event, used from the new thread
  HANDLE proceed;
  DWORD last_error_seen = 0;
};

DWORD WINAPI worker(LPVOID parameter) {
  auto* record = static_cast<ThreadRecord*>(parameter);
  record->last_error_seen = GetLastError();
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
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
  SetEvent(record.proceed);
  const HANDLE both[] = {thread, record.started};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "an ended thread stays signalled";
  EXPECT_FALSE(SetEvent(thread)) << "a thread is not an event";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  for (HANDLE h : {thread, record.started, record.proceed}) EXPECT_TRUE(CloseHandle(h));
}

}  // namespace
