// The machine clock, waits, timers, DPCs and work queues.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "kernel/emu/Dispatcher.h"
#include "kernel/emu/Kernel.h"
#include "kernel/wdm.h"

namespace {

// What the waits below may cost in wall time. ThreadSanitizer runs everything several times
// slower; a tenth of the seven seconds waited still shows that they were not slept.
#if defined(__SANITIZE_THREAD__)
constexpr auto kWallBudget = std::chrono::milliseconds(700);
#else
// Seven seconds of virtual waiting must cost under 100 ms of wall time.
constexpr auto kWallBudget = std::chrono::milliseconds(100);
#endif

LARGE_INTEGER relative_ms(int64_t ms) {
  LARGE_INTEGER t;
  // A negative due time is relative, in 100 ns units: 500 ms becomes -5,000,000.
  t.QuadPart = -ms * 10'000;
  return t;
}

// Each test gets its own kernel, and the gtest thread joins it as a machine thread named "test".
// The deadlock death test matches that name.
class DispatcherTest : public ::testing::Test {
 protected:
  kern::Kernel kernel;
  // Declared after `kernel`, so it is built after the kernel and destroyed before it.
  kern::ThreadScope scope{kernel, "test"};

  // Runs `fn(context)` on a new system thread and waits for it to end.
  template <typename Fn>
  void run_system_thread(Fn fn) {
    HANDLE handle;
    // `fn` is copied into a stack Box. Its address stays valid because the method waits for the
    // thread to end before returning.
    struct Box {
      Fn fn;
    } box{fn};
    ASSERT_EQ(PsCreateSystemThread(
                  &handle, 0x1F03FF, nullptr, nullptr, nullptr,
                  [](PVOID p) { static_cast<Box*>(p)->fn(); }, &box),
              STATUS_SUCCESS);
    PVOID thread;
    ASSERT_EQ(
        ObReferenceObjectByHandle(handle, SYNCHRONIZE, PsThreadType, KernelMode, &thread, nullptr),
        STATUS_SUCCESS);
    // A thread object is signalled when the thread ends, so this wait returns after `fn` has run.
    ASSERT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    ObDereferenceObject(thread);
    ZwClose(handle);
  }
};

TEST_F(DispatcherTest, LongWaitsCostNoWallTimeAndLandOnTheExactVirtualTime) {
  const auto wall_start = std::chrono::steady_clock::now();
  // Taken on the test thread before the system thread starts, so both deltas below count from the
  // same point.
  const ULONGLONG start = KeQueryInterruptTime();
  ULONGLONG after_delay = 0, after_wait = 0;
  NTSTATUS wait_status = STATUS_SUCCESS;
  run_system_thread([&] {
    LARGE_INTEGER two_seconds = relative_ms(2000);
    KeDelayExecutionThread(KernelMode, FALSE, &two_seconds);
    after_delay = KeQueryInterruptTime();
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER five_seconds = relative_ms(5000);
    wait_status = KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &five_seconds);
    after_wait = KeQueryInterruptTime();
  });
  const auto wall = std::chrono::steady_clock::now() - wall_start;
  // Exact virtual times: the 2 s delay ends at 20,000,000. The 5 s timed wait then times out at
  // 70,000,000 in all.
  EXPECT_EQ(after_delay - start, 20'000'000u);
  EXPECT_EQ(wait_status, STATUS_TIMEOUT);
  EXPECT_EQ(after_wait - start, 70'000'000u);
  // Proves the waits were not slept in real time.
  EXPECT_LT(wall, kWallBudget);
}

TEST_F(DispatcherTest, TimerDpcRunsAtItsDueTimeAtDispatchLevel) {
  struct Record {
    ULONGLONG fired_at = 0;
    KIRQL irql = PASSIVE_LEVEL;
    int runs = 0;
    KEVENT done;
  } record;
  KeInitializeEvent(&record.done, NotificationEvent, FALSE);
  KDPC dpc;
  KeInitializeDpc(
      &dpc,
      [](PKDPC, PVOID context, PVOID, PVOID) {
        auto* r = static_cast<Record*>(context);
        r->fired_at = KeQueryInterruptTime();
        r->irql = KeGetCurrentIrql();
        ++r->runs;
        KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
      },
      &record);
  KTIMER timer;
  KeInitializeTimer(&timer);
  const ULONGLONG start = KeQueryInterruptTime();
  // Returns FALSE because the timer was not already set.
  EXPECT_FALSE(KeSetTimer(&timer, relative_ms(500), &dpc));
  KeWaitForSingleObject(&record.done, Executive, KernelMode, FALSE, nullptr);
  // The DPC ran exactly 500 ms (5,000,000 units) after arming.
  EXPECT_EQ(record.fired_at - start, 5'000'000u);
  EXPECT_EQ(record.irql, DISPATCH_LEVEL);
  // A notification timer stays signalled after it expires.
  EXPECT_TRUE(KeReadStateTimer(&timer));
  // Cancelling an already expired timer returns FALSE.
  EXPECT_FALSE(KeCancelTimer(&timer));  // already expired
  // The flush makes sure no second run is still queued before the count is checked.
  KeFlushQueuedDpcs();
  EXPECT_EQ(record.runs, 1);
}

TEST_F(DispatcherTest, PeriodicTimerKeepsItsPhaseUntilCancelled) {
  struct Ticks {
    ULONGLONG at[4] = {};
    std::atomic<int> count{0};
  } ticks;
  KDPC dpc;
  KeInitializeDpc(
      &dpc,
      [](PKDPC, PVOID context, PVOID, PVOID) {
        auto* t = static_cast<Ticks*>(context);
        const int i = t->count++;
        if (i < 4) t->at[i] = KeQueryInterruptTime();
      },
      &ticks);
  KTIMER timer;
  KeInitializeTimerEx(&timer, SynchronizationTimer);
  const ULONGLONG start = KeQueryInterruptTime();
  // First due after 10 ms, then every 125 ms.
  KeSetTimerEx(&timer, relative_ms(10), 125, &dpc);
  LARGE_INTEGER wait = relative_ms(400);
  // The 400 ms delay covers the ticks at 10, 135, 260 and 385 ms; the next at 510 ms never comes.
  // The timer is still set, so cancelling returns TRUE.
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  EXPECT_TRUE(KeCancelTimer(&timer));
  KeFlushQueuedDpcs();
  ASSERT_EQ(ticks.count.load(), 4);  // 10, 135, 260, 385 ms
  // Tick i lands at (10 + 125 × i) ms, times 10,000 units: 100,000, then 1,350,000, and so on.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ticks.at[i] - start, ULONGLONG(10 + 125 * i) * 10'000);
}

// A thousand round trips through two auto-reset events. No wait has a timeout, so the virtual
// clock must not move.
TEST_F(DispatcherTest, PingPongAdvancesNoVirtualTime) {
  struct PingPong {
    KEVENT ping, pong;
  } pp;
  KeInitializeEvent(&pp.ping, SynchronizationEvent, FALSE);
  KeInitializeEvent(&pp.pong, SynchronizationEvent, FALSE);
  const ULONGLONG start = KeQueryInterruptTime();
  HANDLE handle;
  ASSERT_EQ(PsCreateSystemThread(
                &handle, 0x1F03FF, nullptr, nullptr, nullptr,
                [](PVOID p) {
                  auto* s = static_cast<PingPong*>(p);
                  for (int i = 0; i < 1000; ++i) {
                    KeWaitForSingleObject(&s->ping, Executive, KernelMode, FALSE, nullptr);
                    KeSetEvent(&s->pong, IO_NO_INCREMENT, FALSE);
                  }
                },
                &pp),
            STATUS_SUCCESS);
  for (int i = 0; i < 1000; ++i) {
    KeSetEvent(&pp.ping, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&pp.pong, Executive, KernelMode, FALSE, nullptr);
  }
  EXPECT_EQ(KeQueryInterruptTime(), start);
  PVOID thread;
  ASSERT_EQ(
      ObReferenceObjectByHandle(handle, SYNCHRONIZE, PsThreadType, KernelMode, &thread, nullptr),
      STATUS_SUCCESS);
  KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(thread);
  ZwClose(handle);
}

TEST_F(DispatcherTest, WaitAnyPicksTheLowestSignalledIndexAndWaitAllNeedsEvery) {
  KEVENT a, b;
  KeInitializeEvent(&a, NotificationEvent, FALSE);
  KeInitializeEvent(&b, SynchronizationEvent, TRUE);
  // b appears twice, so index 1 is the lowest signalled one.
  PVOID objects[3] = {&a, &b, &b};
  LARGE_INTEGER zero{};
  // A zero timeout polls. a is unsignalled and b signalled, so the result is index 1:
  // STATUS_WAIT_0 + 1.
  EXPECT_EQ(
      KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
      STATUS_WAIT_0 + 1);
  EXPECT_EQ(KeReadStateEvent(&b), 0);  // auto-reset consumed it
  KeSetEvent(&a, IO_NO_INCREMENT, FALSE);
  KeSetEvent(&b, IO_NO_INCREMENT, FALSE);
  // With both signalled, index 0 wins. a is a notification event, so b is not consumed by this
  // wait.
  EXPECT_EQ(
      KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
      STATUS_WAIT_0);
  PVOID pair[2] = {&a, &b};
  // Both a and b are still signalled, so WaitAll succeeds and consumes the auto-reset b.
  EXPECT_EQ(
      KeWaitForMultipleObjects(2, pair, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
      STATUS_WAIT_0);
  EXPECT_EQ(
      KeWaitForMultipleObjects(2, pair, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
      STATUS_TIMEOUT);  // b was consumed by the first WaitAll
}

TEST_F(DispatcherTest, MutexIsRecursiveForItsOwnerAndHandedOverOnRelease) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  // The owner acquires the mutex twice; it needs two releases.
  KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
  KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
  EXPECT_TRUE(KeIsMutexOwnedByCurrentThread(&mutex));
  std::atomic<bool> acquired{false};
  struct Ctx {
    KMUTEX* m;
    std::atomic<bool>* acquired;
  } ctx{&mutex, &acquired};
  HANDLE handle;
  PsCreateSystemThread(
      &handle, 0x1F03FF, nullptr, nullptr, nullptr,
      [](PVOID p) {
        auto* c = static_cast<Ctx*>(p);
        KeWaitForSingleObject(c->m, Executive, KernelMode, FALSE, nullptr);
        *c->acquired = true;
        KeReleaseMutex(c->m, FALSE);
      },
      &ctx);
  LARGE_INTEGER wait = relative_ms(10);
  KeReleaseMutex(&mutex, FALSE);
  // Gives the second thread 10 virtual milliseconds to try for the mutex while it is still held
  // once.
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  EXPECT_FALSE(acquired.load());  // still held once
  // The second release frees the mutex and hands it to the waiting thread.
  KeReleaseMutex(&mutex, FALSE);
  EXPECT_FALSE(KeIsMutexOwnedByCurrentThread(&mutex));
  PVOID thread;
  ObReferenceObjectByHandle(handle, SYNCHRONIZE, PsThreadType, KernelMode, &thread, nullptr);
  KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(thread);
  ZwClose(handle);
  EXPECT_TRUE(acquired.load());
}

// Each item delays 250 ms before recording.
TEST_F(DispatcherTest, WorkItemsRunAtPassiveOnBothQueues) {
  struct Item {
    WORK_QUEUE_ITEM item;
    KIRQL irql = DISPATCH_LEVEL;
    ULONGLONG at = 0;
    KEVENT done;
  } items[2];
  for (auto& it : items) {
    KeInitializeEvent(&it.done, NotificationEvent, FALSE);
    ExInitializeWorkItem(
        &it.item,
        [](PVOID p) {
          auto* self = static_cast<Item*>(p);
          LARGE_INTEGER wait = relative_ms(250);
          KeDelayExecutionThread(KernelMode, FALSE, &wait);
          self->irql = KeGetCurrentIrql();
          self->at = KeQueryInterruptTime();
          KeSetEvent(&self->done, IO_NO_INCREMENT, FALSE);
        },
        &it);
  }
  const ULONGLONG start = KeQueryInterruptTime();
  // One item on each queue. Both report 2,500,000 units, so they delayed side by side, not one
  // after the other.
  ExQueueWorkItem(&items[0].item, DelayedWorkQueue);
  ExQueueWorkItem(&items[1].item, CriticalWorkQueue);
  for (auto& it : items) {
    KeWaitForSingleObject(&it.done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(it.irql, PASSIVE_LEVEL);
    EXPECT_EQ(it.at - start, 2'500'000u);  // both ran in parallel
  }
}

// The DPC busy-loops 2,000,000 times without waiting. The flush must return only after the loop
// has finished.
TEST_F(DispatcherTest, FlushWaitsForARunningDpc) {
  struct Slow {
    KDPC dpc;
    std::atomic<bool> finished{false};
  } slow;
  KeInitializeDpc(
      &slow.dpc,
      [](PKDPC, PVOID p, PVOID, PVOID) {
        auto* s = static_cast<Slow*>(p);
        std::atomic<int> spin{0};
        while (spin.fetch_add(1, std::memory_order_relaxed) < 2'000'000) {
        }
        s->finished = true;
      },
      &slow);
  EXPECT_TRUE(KeInsertQueueDpc(&slow.dpc, nullptr, nullptr));
  KeFlushQueuedDpcs();
  EXPECT_TRUE(slow.finished.load());
}

// Items 1 and 2 wait for an event that item 3 sets: with two workers, the third item needs a third
// worker, although both workers were idle (woken but not yet running) when it was queued.
TEST(DispatcherWorkQueues, ABurstGrowsThePoolPastWorkersWokenButNotYetRunning) {
  kern::KernelOptions options;
  // Two delayed workers, one fewer than the burst needs.
  options.delayed_workers = 2;
  kern::Kernel kernel(options);
  kern::ThreadScope scope(kernel, "test");
  struct Burst {
    KEVENT go;
    KEVENT done;
    std::atomic<int> finished{0};
    NTSTATUS waits[2] = {STATUS_PENDING, STATUS_PENDING};
  } burst;
  KeInitializeEvent(&burst.go, NotificationEvent, FALSE);
  KeInitializeEvent(&burst.done, NotificationEvent, FALSE);
  struct Item {
    WORK_QUEUE_ITEM item;
    Burst* burst;
    int index;
  } items[3];
  for (int i = 0; i < 3; ++i) {
    items[i].burst = &burst;
    items[i].index = i;
    ExInitializeWorkItem(
        &items[i].item,
        [](PVOID p) {
          auto* self = static_cast<Item*>(p);
          Burst& b = *self->burst;
          if (self->index < 2) {
            // The 10 s timeout would show up as STATUS_TIMEOUT and a moved clock if item 3 never
            // got a worker.
            LARGE_INTEGER ten_seconds = relative_ms(10'000);
            b.waits[self->index] =
                KeWaitForSingleObject(&b.go, Executive, KernelMode, FALSE, &ten_seconds);
          } else {
            KeSetEvent(&b.go, IO_NO_INCREMENT, FALSE);
          }
          // Whichever item finishes third sets `done`.
          if (++b.finished == 3) KeSetEvent(&b.done, IO_NO_INCREMENT, FALSE);
        },
        &items[i]);
  }
  const ULONGLONG start = KeQueryInterruptTime();
  for (auto& it : items) ExQueueWorkItem(&it.item, DelayedWorkQueue);
  KeWaitForSingleObject(&burst.done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(burst.waits[0], STATUS_WAIT_0);
  EXPECT_EQ(burst.waits[1], STATUS_WAIT_0);
  // Both waits ended by the event, with no virtual time passed, so item 3 ran on a third worker.
  EXPECT_EQ(KeQueryInterruptTime() - start, 0u);
}

// Windows re-arms a periodic timer from the current time: one armed far in the past fires now,
// then one period later, instead of once for every period it missed.
TEST_F(DispatcherTest, PeriodicTimerArmedInThePastRestartsFromNow) {
  LARGE_INTEGER long_wait = relative_ms(10'000'000);  // 10,000 s and 0.5 ms of machine time
  // Making the value more negative lengthens the delay by 5,000 units (0.5 ms).
  long_wait.QuadPart -= 5'000;
  KeDelayExecutionThread(KernelMode, FALSE, &long_wait);
  struct Ticks {
    KTIMER timer;
    KDPC dpc;
    ULONGLONG at[2] = {0, 0};
    int count = 0;
  } ticks;
  KeInitializeTimerEx(&ticks.timer, NotificationTimer);
  KeInitializeDpc(
      &ticks.dpc,
      [](PKDPC, PVOID p, PVOID, PVOID) {
        auto* t = static_cast<Ticks*>(p);
        if (t->count < 2) t->at[t->count] = KeQueryInterruptTime();
        ++t->count;
      },
      &ticks);
  const ULONGLONG armed = KeQueryInterruptTime();
  LARGE_INTEGER boot;  // absolute: the machine's boot time
  KeQuerySystemTime(&boot);
  // System time minus uptime is the boot system time, an absolute due time some 10,000 s in the
  // past.
  boot.QuadPart -= LONGLONG(armed);
  // Period 1 ms: the timer fires once at `armed`, then at armed + 10,000, which the 1 ms delay
  // below just reaches.
  KeSetTimerEx(&ticks.timer, boot, 1, &ticks.dpc);
  LARGE_INTEGER wait = relative_ms(1);
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  KeCancelTimer(&ticks.timer);
  KeFlushQueuedDpcs();
  EXPECT_EQ(ticks.count, 2);
  EXPECT_EQ(ticks.at[0], armed);
  EXPECT_EQ(ticks.at[1], armed + 10'000);
}

// A host that holds the machine: nothing runs inside the hold, and what fell due there fires at
// its end in arming order; before and after it the clock is exact.
TEST_F(DispatcherTest, AHoldFiresWhatFellDueInsideItLateAndInOrder) {
  struct Case {
    int64_t due_ms;
    int64_t fired_ms;
  };
  // Each pair is {due, expected fire} in ms. Times 90 and 160 fall outside the hold and fire on
  // time; 120, 140 and 150 fall due within it and all fire at 150.
  const Case cases[] = {{90, 90}, {140, 150}, {120, 150}, {150, 150}, {160, 160}};
  constexpr size_t kCount = std::size(cases);
  struct Fired {
    ULONGLONG at[kCount] = {};
    size_t order[kCount] = {};
    size_t count = 0;
  } fired;
  struct Slot {
    KTIMER timer;
    KDPC dpc;
    Fired* fired;
    size_t index;
  } slots[kCount];
  const ULONGLONG start = KeQueryInterruptTime();
  // Holds the machine from 100 ms to 150 ms after `start`, as the expected fire times bear out.
  kernel.dispatcher().hold(int64_t(start) + 100 * 10'000, 50 * 10'000);
  for (size_t i = 0; i < kCount; ++i) {
    slots[i].fired = &fired;
    slots[i].index = i;
    KeInitializeTimer(&slots[i].timer);
    KeInitializeDpc(
        &slots[i].dpc,
        [](PKDPC, PVOID p, PVOID, PVOID) {
          auto* slot = static_cast<Slot*>(p);
          Fired& f = *slot->fired;
          f.at[slot->index] = KeQueryInterruptTime();
          f.order[f.count++] = slot->index;
        },
        &slots[i]);
    KeSetTimer(&slots[i].timer, relative_ms(cases[i].due_ms), &slots[i].dpc);
  }
  LARGE_INTEGER wait = relative_ms(200);
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  KeFlushQueuedDpcs();
  // After the hold, the delay still ends exactly 200 ms after start.
  EXPECT_EQ(KeQueryInterruptTime() - start, 200u * 10'000);
  ASSERT_EQ(fired.count, kCount);
  for (size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(cases[i].due_ms);
    EXPECT_EQ(int64_t(fired.at[i] - start), cases[i].fired_ms * 10'000);
  }
  // Late ones keep the order of their due times.
  const size_t expected_order[] = {0, 2, 1, 3, 4};
  for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(fired.order[i], expected_order[i]) << i;
}

using DispatcherDeathTest = DispatcherTest;

TEST_F(DispatcherDeathTest, WaitUnderASpinLockStops) {
  // gtest's threadsafe style, which gtest advises when the process has threads, as the kernel
  // does.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Taking the spin lock raises the IRQL and counts a held lock; the delay must then stop with the
  // spin-lock message.
  EXPECT_DEATH(
      {
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        LARGE_INTEGER wait = relative_ms(1);
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
      },
      "VERIFIER STOP: .*waits while holding a spin lock");
}

TEST_F(DispatcherDeathTest, WaitInsideADpcStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // DPCs run at DISPATCH_LEVEL (2), so a wait inside one stops.
  EXPECT_DEATH(
      {
        KDPC dpc;
        KeInitializeDpc(
            &dpc,
            [](PKDPC, PVOID, PVOID, PVOID) {
              KEVENT e;
              KeInitializeEvent(&e, NotificationEvent, FALSE);
              KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
            },
            nullptr);
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        KeFlushQueuedDpcs();
      },
      "VERIFIER STOP: .*waits at IRQL 2");
}

TEST_F(DispatcherDeathTest, MutexTakenAgainstTheLockOrderStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Holding the level-2 mutex and then waiting for the level-1 one breaks the lock order.
  EXPECT_DEATH(
      {
        KMUTEX low;
        KMUTEX high;
        KeInitializeMutex(&low, 1);
        KeInitializeMutex(&high, 2);
        KeWaitForSingleObject(&high, Executive, KernelMode, FALSE, nullptr);
        KeWaitForSingleObject(&low, Executive, KernelMode, FALSE, nullptr);
      },
      "VERIFIER STOP: lock order");
}

TEST_F(DispatcherDeathTest, EveryThreadWaitingWithNothingDueIsADeadlock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The only machine thread waits without a timeout on an event nobody sets, and no timer is due.
  // The stop message must name the thread and its wait's place in this file.
  EXPECT_DEATH(
      {
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
      },
      "VERIFIER STOP: deadlock.*thread 'test' waits in .*dispatcher_test.cpp:[0-9]+");
}

TEST(DispatcherRealTime, DelaysFollowTheWallClock) {
  kern::KernelOptions options;
  // Real-time mode: delays now follow the wall clock.
  options.virtual_time = false;
  kern::Kernel kernel(options);
  kern::ThreadScope scope(kernel);
  const auto wall_start = std::chrono::steady_clock::now();
  LARGE_INTEGER wait = relative_ms(30);
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  EXPECT_GE(std::chrono::steady_clock::now() - wall_start, std::chrono::milliseconds(30));
  LARGE_INTEGER frequency;
  const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
  EXPECT_EQ(frequency.QuadPart, 3'579'545);
  // After at least 30 ms at 3,579,545 Hz, the counter is at least 30 × 3,579,545 / 1000 = 107,386.
  EXPECT_GE(counter.QuadPart, 30 * 3'579'545 / 1000);
}

}  // namespace
