// Thread identifiers, recorded priorities and injected creation failures.
#include <set>
#include <thread>
#include <vector>

#include "win32/emu/Environment.h"
#include "win32_fixture.h"

namespace {

class ThreadTest : public Win32Test {
 protected:
  win32::Environment& environment = win32::Environment::of(kernel);
};

// Filled in by each new thread about itself before it ends.
struct Seen {
  DWORD id = 0;
  int priority_before = 0;
  BOOL set_result = FALSE;
};

DWORD WINAPI report_and_raise(LPVOID parameter) {
  auto* seen = static_cast<Seen*>(parameter);
  seen->id = GetCurrentThreadId();
  // Read before raising, to show that each new thread starts at THREAD_PRIORITY_NORMAL.
  seen->priority_before = GetThreadPriority(GetCurrentThread());
  seen->set_result = SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  return 0;
}

TEST_F(ThreadTest, IdentifiersMatchCreationAndPrioritiesAreRecordedPerThread) {
  Seen seen[3];
  DWORD created_ids[3] = {};
  HANDLE threads[3] = {};
  for (int i = 0; i < 3; ++i) {
    threads[i] = CreateThread(nullptr, 0, report_and_raise, &seen[i], 0, &created_ids[i]);
    ASSERT_NE(threads[i], nullptr);
  }
  // A wait-all with no time-out returns only after all three threads have ended, so every Seen is
  // complete.
  ASSERT_EQ(WaitForMultipleObjects(3, threads, TRUE, INFINITE), WAIT_OBJECT_0);
  std::set<DWORD> ids = {GetCurrentThreadId()};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].id, created_ids[i]);
    EXPECT_EQ(seen[i].priority_before, THREAD_PRIORITY_NORMAL);
    EXPECT_TRUE(seen[i].set_result);
    // Priorities are recorded per thread identifier, so they read the same through the environment
    // and through the handle, even after the thread has ended.
    EXPECT_EQ(environment.thread_priority(created_ids[i]), THREAD_PRIORITY_TIME_CRITICAL);
    EXPECT_EQ(GetThreadPriority(threads[i]), THREAD_PRIORITY_TIME_CRITICAL);
    // The call log holds the three SetThreadPriority calls in creation order, with the priority as
    // decimal text (THREAD_PRIORITY_TIME_CRITICAL is 15) and the calling thread's identifier.
    EXPECT_EQ(environment.calls()[size_t(i)],
              (win32::Call{"SetThreadPriority", "15", created_ids[i], true}));
    ids.insert(created_ids[i]);
  }
  // The three created identifiers plus the test thread's give four distinct values, none of them
  // 0.
  EXPECT_EQ(ids.size(), 4u) << "identifiers are unique";
  EXPECT_FALSE(ids.contains(0));
  // Raising the other threads left the test thread's own priority alone.
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);

  // Through a handle, and refused values.
  EXPECT_TRUE(SetThreadPriority(threads[0], THREAD_PRIORITY_LOWEST));
  EXPECT_EQ(environment.thread_priority(created_ids[0]), THREAD_PRIORITY_LOWEST);
  // 7 is not an accepted priority, so the call fails and the recorded value stays
  // THREAD_PRIORITY_LOWEST.
  EXPECT_FALSE(SetThreadPriority(threads[0], 7));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(environment.thread_priority(created_ids[0]), THREAD_PRIORITY_LOWEST);
  for (HANDLE thread : threads) CloseHandle(thread);
  // After CloseHandle the handle is dead: setting fails with ERROR_INVALID_HANDLE and reading
  // gives THREAD_PRIORITY_ERROR_RETURN.
  EXPECT_FALSE(SetThreadPriority(threads[0], THREAD_PRIORITY_HIGHEST));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetThreadPriority(threads[0]), THREAD_PRIORITY_ERROR_RETURN);
}

DWORD WINAPI do_nothing(LPVOID) {
  return 0;
}

TEST_F(ThreadTest, TheChosenCreationFailsWithTheChosenErrorAndOnlyIt) {
  struct Case {
    unsigned nth;
    DWORD error;
  };
  for (const Case k : {Case{1, ERROR_NOT_ENOUGH_MEMORY}, Case{3, ERROR_NO_SYSTEM_RESOURCES}}) {
    SCOPED_TRACE(k.nth);
    // The plan fails only creation number nth, counted from here: with nth 3, creations 1, 2 and 4
    // succeed and the third returns null with the planned error.
    environment.fail_thread_creation(k.nth, k.error);
    for (unsigned creation = 1; creation <= 4; ++creation) {
      SetLastError(0);
      DWORD id = 0xDEAD;
      HANDLE thread = CreateThread(nullptr, 0, do_nothing, nullptr, 0, &id);
      if (creation == k.nth) {
        EXPECT_EQ(thread, nullptr);
        EXPECT_EQ(GetLastError(), k.error);
        EXPECT_EQ(id, 0xDEADu) << "nothing written for a failed creation";
        continue;
      }
      ASSERT_NE(thread, nullptr) << "creation " << creation;
      EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
      CloseHandle(thread);
    }
    // Events count their own creations: the threads made above did not use up this plan.
    environment.fail_event_creation(k.nth, k.error);
    for (unsigned creation = 1; creation <= 4; ++creation) {
      SetLastError(0);
      HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
      if (creation == k.nth) {
        EXPECT_EQ(event, nullptr);
        EXPECT_EQ(GetLastError(), k.error);
        continue;
      }
      ASSERT_NE(event, nullptr) << "event " << creation;
      CloseHandle(event);
    }
  }
  // Every handle that was made has been closed, and the failed creations left none behind.
  EXPECT_EQ(process.handle_count(), 0u);
}

TEST_F(ThreadTest, AThreadObjectThePoolCannotGiveFailsTheCreationWithNoMemory) {
  // The first pool allocation after this is the thread object's, so CreateThread fails with
  // ERROR_NOT_ENOUGH_MEMORY and leaves no handle.
  kernel.pool().fail_nth_allocation(1);
  SetLastError(0);
  HANDLE thread = CreateThread(nullptr, 0, do_nothing, nullptr, 0, nullptr);
  EXPECT_EQ(thread, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(process.handle_count(), 0u);
  thread = CreateThread(nullptr, 0, do_nothing, nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr) << "the next one is made";
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  CloseHandle(thread);
}

// The identifiers a fresh machine gives its main thread and three threads of a user process.
std::vector<DWORD> identifiers_of_a_run() {
  std::vector<DWORD> ids;
  std::thread([&] {
    kern::Kernel kernel;
    {
      kern::ThreadScope scope(kernel, "main");
      kern::Process& process = kernel.create_process("run");
      {
        kern::ProcessScope acting(process);
        // The machine's main thread comes first, then the identifiers of the three created
        // threads.
        ids.push_back(GetCurrentThreadId());
        for (int i = 0; i < 3; ++i) {
          DWORD id = 0;
          HANDLE thread = CreateThread(nullptr, 0, do_nothing, nullptr, 0, &id);
          ids.push_back(id);
          WaitForSingleObject(thread, INFINITE);
          CloseHandle(thread);
        }
      }
      // The process scope has already closed, just as Win32Test::TearDown resets acting before
      // destroy_process, and the thread scope closes before teardown.
      kernel.destroy_process(process);
    }
    kernel.teardown();
  }).join();
  return ids;
}

TEST(ThreadIdentifiers, AreTheSameInIdenticalRuns) {
  const std::vector<DWORD> first = identifiers_of_a_run();
  EXPECT_EQ(first.size(), 4u);
  // A second, separate machine must hand out the same four identifiers, so identifiers depend only
  // on the sequence of creations.
  EXPECT_EQ(identifiers_of_a_run(), first);
}

}  // namespace
