// kit::Timer on the machine clock: one-shot, periodic, cancel, and the flush before freeing.
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>

#include "kernel/emu/Dispatcher.h"
#include "kit/Delay.h"
#include "kit/Event.h"
#include "kit/Timer.h"
#include "kit_test.h"

namespace kit_test {
namespace {

using ::testing::ElementsAre;

struct Firings {
  std::vector<ULONGLONG> times;  // interrupt time of each call, relative to `start`
  ULONGLONG start = 0;
  bool always_at_dispatch = true;

  static void record(PVOID context) {
    auto* self = static_cast<Firings*>(context);
    self->times.push_back(KeQueryInterruptTime() - self->start);
    self->always_at_dispatch &= KeGetCurrentIrql() == DISPATCH_LEVEL;
  }
};

class KitTimerTest : public KitTest {
 protected:
  explicit KitTimerTest(kern::KernelOptions options = {}) : KitTest(std::move(options)) {
    firings.start = KeQueryInterruptTime();
  }
  Firings firings;
};

// The machine's threads run at once: a callback and its canceller really overlap.
class KitTimerRaceTest : public KitTimerTest {
 protected:
  KitTimerRaceTest() : KitTimerTest(concurrent()) {}
  static kern::KernelOptions concurrent() {
    kern::KernelOptions options;
    options.concurrent_threads = true;
    return options;
  }
};

TEST_F(KitTimerTest, OneShotFiresOnceAtItsDueTimeAtDispatchLevel) {
  kit::Timer timer(&Firings::record, &firings);
  EXPECT_FALSE(timer.start_once(5 * kit::kMillisecond));
  EXPECT_TRUE(timer.armed());
  kit::delay(20 * kit::kMillisecond);
  EXPECT_THAT(firings.times, ElementsAre(5 * kit::kMillisecond));
  EXPECT_TRUE(firings.always_at_dispatch);
  EXPECT_FALSE(timer.armed());
}

TEST_F(KitTimerTest, PeriodicFiresEveryPeriodUntilCancelled) {
  kit::Timer timer(&Firings::record, &firings);
  timer.start_periodic(2 * kit::kMillisecond, 10);
  kit::delay(25 * kit::kMillisecond);
  EXPECT_TRUE(timer.cancel());
  kit::delay(50 * kit::kMillisecond);
  EXPECT_THAT(firings.times,
              ElementsAre(2 * kit::kMillisecond, 12 * kit::kMillisecond, 22 * kit::kMillisecond));
}

TEST_F(KitTimerTest, CancelledBeforeItsDueTimeItNeverFires) {
  kit::Timer timer(&Firings::record, &firings);
  timer.start_once(5 * kit::kMillisecond);
  EXPECT_TRUE(timer.cancel());
  EXPECT_FALSE(timer.cancel());
  kit::delay(20 * kit::kMillisecond);
  EXPECT_TRUE(firings.times.empty());
}

// The callback below keeps running until the thread that cancels is parked in the flush, so a
// flush that did not wait for it would return while it still runs.
struct SlowCallback {
  explicit SlowCallback(kern::Kernel* k) : kernel(k) {}
  kern::Kernel* kernel;
  kit::Event started;
  std::atomic<bool> flush_requested{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> saw_canceller_waiting{false};

  static void run(PVOID context) {
    auto* self = static_cast<SlowCallback*>(context);
    self->started.set();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!self->flush_requested && std::chrono::steady_clock::now() < give_up) {
    }
    // Then only this DPC thread counts as running, once the canceller waits in the flush.
    while (std::chrono::steady_clock::now() < give_up) {
      if (self->kernel->dispatcher().running_threads() == 1) {
        self->saw_canceller_waiting = true;
        break;
      }
    }
    self->finished = true;
  }
};

TEST_F(KitTimerRaceTest, CancelAndFlushWaitsForACallbackAlreadyRunning) {
  SlowCallback slow(&kernel);
  kit::Timer timer(&SlowCallback::run, &slow);
  timer.start_periodic(kit::kMillisecond, 1);
  ASSERT_EQ(slow.started.wait(), STATUS_SUCCESS);
  slow.flush_requested = true;
  timer.cancel_and_flush();
  EXPECT_TRUE(slow.finished);
  EXPECT_TRUE(slow.saw_canceller_waiting);
  EXPECT_FALSE(timer.armed());
}

TEST_F(KitTimerTest, FreeingAnArmedTimerStopsTheMachine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        kit::Timer timer(&Firings::record, &firings);
        timer.start_once(kit::kSecond);
      },
      "VERIFIER STOP: kit::Timer .* destroyed while armed");
}

}  // namespace
}  // namespace kit_test
