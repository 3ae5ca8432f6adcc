// The lock on a virtual-time machine, as the library's threads use it: one thread holds it across
// a long retry loop of sleeps, a notification thread polls it and can still end on time, and a
// caller blocks until the holder lets go.
#include <atomic>
#include <chrono>

#include "kova_fixture.h"
#include "lock.h"
#include "pal.h"

namespace {

using namespace vesk::kova;

struct LockRun {
  uint32_t start = 0;
  uint32_t holder_released = 0;
  std::atomic<bool> poller_running{true};
  uint32_t poller_stopped_at = 0;  // when its flag was cleared
  uint32_t poller_left = 0;
  int poller_took_lock = 0;
  uint32_t blocked_entered = 0;
};

DWORD WINAPI holder(LPVOID parameter) {
  auto* run = static_cast<LockRun*>(parameter);
  lock(nullptr);
  for (int retry = 0; retry < 50; ++retry) pal::sleep(100);
  run->holder_released = pal::time();
  unlock(nullptr);
  return 0;
}

DWORD WINAPI poller(LPVOID parameter) {
  auto* run = static_cast<LockRun*>(parameter);
  while (run->poller_running.load()) {
    if (try_lock()) {
      ++run->poller_took_lock;
      unlock(nullptr);
    }
    pal::sleep(1);
  }
  run->poller_left = pal::time();
  return 0;
}

DWORD WINAPI blocked(LPVOID parameter) {
  auto* run = static_cast<LockRun*>(parameter);
  lock(nullptr);
  run->blocked_entered = pal::time();
  unlock(nullptr);
  return 0;
}

using LockVirtualTimeTest = KovaTest;

TEST_F(LockVirtualTimeTest, AHolderSleepingFiveSecondsNeitherStallsTimeNorAPollerThatMustEnd) {
  const auto wall_start = std::chrono::steady_clock::now();
  LockRun run;
  run.start = pal::time();
  HANDLE threads[] = {CreateThread(nullptr, 0, holder, &run, 0, nullptr),
                      CreateThread(nullptr, 0, poller, &run, 0, nullptr),
                      CreateThread(nullptr, 0, blocked, &run, 0, nullptr)};
  pal::sleep(2000);
  run.poller_stopped_at = pal::time();
  run.poller_running.store(false);
  WaitForMultipleObjects(3, threads, TRUE, INFINITE);
  for (HANDLE h : threads) CloseHandle(h);

  EXPECT_EQ(run.holder_released - run.start, 5000u);
  EXPECT_EQ(run.poller_took_lock, 0) << "held all along";
  EXPECT_LE(run.poller_left - run.poller_stopped_at, 1u);
  EXPECT_EQ(run.blocked_entered, run.holder_released);
  EXPECT_LT(std::chrono::steady_clock::now() - wall_start, std::chrono::seconds(2))
      << "five seconds of machine time";
}

}  // namespace
