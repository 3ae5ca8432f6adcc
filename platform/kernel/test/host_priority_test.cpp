// A real-time machine on the host's scheduler: levels that act, a refusal that changes nothing,
// and a clock that stops costing wall time once nobody observes it.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/emu/Dispatcher.h"
#include "kernel/emu/HostPriority.h"
#include "kernel/emu/Kernel.h"
#include "kernel/emu/LendingMutex.h"
#include "kernel/wdm.h"

namespace {

kern::KernelOptions real_time() {
  kern::KernelOptions options;
  options.virtual_time = false;
  return options;
}

LARGE_INTEGER relative_ms(int64_t ms) {
  LARGE_INTEGER t;
  t.QuadPart = -ms * 10'000;
  return t;
}

// The calling host thread's fixed priority; 0 when it is time-shared.
int host_priority_now() {
  int policy = 0;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &policy, &param);
  return policy == SCHED_FIFO ? param.sched_priority : 0;
}

struct DpcProbe {
  KDPC dpc;
  KEVENT done;
  int priority = -1;
};

int priority_seen_by_a_dpc() {
  DpcProbe probe;
  KeInitializeEvent(&probe.done, NotificationEvent, FALSE);
  KeInitializeDpc(
      &probe.dpc,
      [](PKDPC, PVOID context, PVOID, PVOID) {
        auto* p = static_cast<DpcProbe*>(context);
        p->priority = host_priority_now();
        KeSetEvent(&p->done, 0, FALSE);
      },
      &probe);
  KeInsertQueueDpc(&probe.dpc, nullptr, nullptr);
  KeWaitForSingleObject(&probe.done, Executive, KernelMode, FALSE, nullptr);
  return probe.priority;
}

struct WorkProbe {
  WORK_QUEUE_ITEM item;
  KEVENT done;
  int priority = -1;
};

int priority_seen_by_a_work_item(WORK_QUEUE_TYPE queue) {
  WorkProbe probe;
  KeInitializeEvent(&probe.done, NotificationEvent, FALSE);
  ExInitializeWorkItem(
      &probe.item,
      [](PVOID context) {
        auto* p = static_cast<WorkProbe*>(context);
        p->priority = host_priority_now();
        KeSetEvent(&p->done, 0, FALSE);
      },
      &probe);
  ExQueueWorkItem(&probe.item, queue);
  KeWaitForSingleObject(&probe.done, Executive, KernelMode, FALSE, nullptr);
  return probe.priority;
}

TEST(HostPriority, DispatchLevelAndTimeCriticalThreadsRunAheadOfNormalOnes) {
  kern::Kernel kernel(real_time());
  kern::ThreadScope scope(kernel, "test");
  if (!kernel.dispatcher().host_priorities_refused().empty())
    GTEST_SKIP() << "the host refuses: " << kernel.dispatcher().host_priorities_refused();
  const int dispatch = kern::host_fifo_priority(kern::HostLevel::kDispatch);
  const int time_critical = kern::host_fifo_priority(kern::HostLevel::kTimeCritical);
  const int worker = kern::host_fifo_priority(kern::HostLevel::kSystemWorker);
  ASSERT_GT(dispatch, time_critical);
  ASSERT_GT(time_critical, worker);
  ASSERT_GT(worker, 0);

  EXPECT_EQ(host_priority_now(), 0);
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  EXPECT_EQ(host_priority_now(), dispatch);  // a spin lock's holder is never preempted
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(host_priority_now(), 0);

  EXPECT_EQ(priority_seen_by_a_dpc(), dispatch);
  // The system's workers end requests for the applications: ahead of their normal threads.
  EXPECT_EQ(priority_seen_by_a_work_item(DelayedWorkQueue), worker);
  EXPECT_EQ(priority_seen_by_a_work_item(CriticalWorkQueue), worker);

  PKTHREAD self = KeGetCurrentThread();
  kernel.dispatcher().set_base_level(self, kern::HostLevel::kTimeCritical);
  EXPECT_EQ(host_priority_now(), time_critical);
  KeAcquireSpinLock(&lock, &old);
  EXPECT_EQ(host_priority_now(), dispatch);
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(host_priority_now(), time_critical);
  kernel.dispatcher().set_base_level(self, kern::HostLevel::kNormal);
  EXPECT_EQ(host_priority_now(), 0);
}

// The priority the host runs the calling thread at now, lent priority included (the stat file's
// 18th field: -1 - the fixed priority, or 20 + nice for a time-shared thread).
int effective_host_priority() {
  std::ifstream stat("/proc/thread-self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 1));
  std::string field;
  for (int i = 0; i < 16; ++i) fields >> field;  // state .. priority
  return std::stoi(field);
}

TEST(HostPriority, ALendingMutexRunsItsHolderAtItsWaitersFixedPriority) {
  if (!kern::host_priorities_refused().empty())
    GTEST_SKIP() << "the host refuses: " << kern::host_priorities_refused();
  kern::LendingMutex mutex;
  mutex.lock();
  const int normal = effective_host_priority();
  std::thread waiter([&] {
    kern::host_set_level(kern::HostLevel::kDispatch);
    mutex.lock();
    mutex.unlock();
  });
  const int lent = -1 - kern::host_fifo_priority(kern::HostLevel::kDispatch);
  // The waiter blocks on the mutex some time after it starts: until then, nothing is lent.
  int seen = normal;
  for (int tries = 0; tries < 20'000 && seen != lent; ++tries) {
    std::this_thread::yield();
    seen = effective_host_priority();
  }
  EXPECT_EQ(seen, lent);
  mutex.unlock();
  waiter.join();
  EXPECT_EQ(effective_host_priority(), normal);  // lent only while the waiter waits
}

TEST(HostPriority, AVirtualMachineLeavesTheHostAlone) {
  kern::Kernel kernel;  // virtual time
  kern::ThreadScope scope(kernel, "test");
  EXPECT_TRUE(kernel.dispatcher().host_priorities_refused().empty());
  EXPECT_FALSE(kernel.dispatcher().host_levels_act());
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_EQ(host_priority_now(), 0);
  KeLowerIrql(old);
  EXPECT_EQ(priority_seen_by_a_dpc(), 0);
}

// Takes CAP_SYS_NICE away from this process and allows it no fixed priority, as for a user.
bool lose_the_right_to_fixed_priorities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  const unsigned bit = 1u << (CAP_SYS_NICE % 32);
  data[CAP_SYS_NICE / 32].effective &= ~bit;
  data[CAP_SYS_NICE / 32].permitted &= ~bit;
  data[CAP_SYS_NICE / 32].inheritable &= ~bit;
  if (syscall(SYS_capset, &header, data) != 0) return false;
  const rlimit none{0, 0};
  return setrlimit(RLIMIT_RTPRIO, &none) == 0;
}

// In a child process: a refusing host gets one reason, and the machine runs as before.
void refused_machine_runs_as_before() {
  if (!lose_the_right_to_fixed_priorities()) _exit(2);
  kern::Kernel kernel(real_time());
  kern::ThreadScope scope(kernel, "test");
  const std::string reason = kernel.dispatcher().host_priorities_refused();
  if (reason.empty() || kernel.dispatcher().host_levels_act()) _exit(3);
  std::fprintf(stderr, "refused: %s\n", reason.c_str());
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  if (host_priority_now() != 0) _exit(4);
  KeLowerIrql(old);
  if (priority_seen_by_a_dpc() != 0) _exit(5);
  LARGE_INTEGER wait = relative_ms(5);
  if (KeDelayExecutionThread(KernelMode, FALSE, &wait) != STATUS_SUCCESS) _exit(6);
  _exit(0);
}

TEST(HostPriorityDeathTest, AHostThatRefusesGivesItsReasonAndTheMachineRunsAsBefore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(refused_machine_runs_as_before(), ::testing::ExitedWithCode(0),
              "refused: .*RLIMIT_RTPRIO");
}

struct TimerProbe {
  KTIMER timer;
  KDPC dpc;
  std::vector<int>* order;
  int name;
  ULONGLONG fired_at = 0;
};

TEST(HostPriority, AnUnobservedClockSkipsIdleStretchesAndKeepsItsDeadlines) {
  kern::Kernel kernel(real_time());
  kern::ThreadScope scope(kernel, "test");
  std::vector<int> order;
  TimerProbe probes[2];
  const int64_t due_ms[2] = {1'800'000, 1'200'000};  // half an hour, twenty minutes
  for (int i = 0; i < 2; ++i) {
    probes[i].order = &order;
    probes[i].name = i;
    KeInitializeTimer(&probes[i].timer);
    KeInitializeDpc(
        &probes[i].dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
          auto* p = static_cast<TimerProbe*>(context);
          p->fired_at = KeQueryInterruptTime();
          p->order->push_back(p->name);
        },
        &probes[i]);
  }
  const ULONGLONG start = KeQueryInterruptTime();
  for (int i = 0; i < 2; ++i)
    KeSetTimer(&probes[i].timer, relative_ms(due_ms[i]), &probes[i].dpc);
  kernel.dispatcher().stop_observing();
  // An hour of machine time: without the skip this would wait an hour.
  LARGE_INTEGER hour = relative_ms(3'600'000);
  EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &hour), STATUS_SUCCESS);
  const ULONGLONG end = KeQueryInterruptTime();
  KeFlushQueuedDpcs();
  EXPECT_GE(end - start, 3'600'000ull * 10'000);
  EXPECT_EQ(order, (std::vector<int>{1, 0}));
  for (int i = 0; i < 2; ++i) {
    // A timer fires at its own time, not early and not at the end of the skip.
    EXPECT_GE(probes[i].fired_at - start, ULONGLONG(due_ms[i]) * 10'000);
    EXPECT_LT(probes[i].fired_at - start, ULONGLONG(due_ms[i] + 60'000) * 10'000);
  }
}

TEST(HostPriority, AClockObservedAgainFollowsTheHostFromTheTimeItReached) {
  kern::Kernel kernel(real_time());
  kern::ThreadScope scope(kernel, "test");
  kernel.dispatcher().stop_observing();
  LARGE_INTEGER hour = relative_ms(3'600'000);
  EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &hour), STATUS_SUCCESS);
  kernel.dispatcher().resume_observing();
  const ULONGLONG reached = KeQueryInterruptTime();
  EXPECT_GE(reached, 3'600'000ull * 10'000);
  // Observed again, a wait takes its time on the host's clock too.
  const auto host_start = std::chrono::steady_clock::now();
  LARGE_INTEGER wait = relative_ms(200);
  EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &wait), STATUS_SUCCESS);
  EXPECT_GE(std::chrono::steady_clock::now() - host_start, std::chrono::milliseconds(200));
  EXPECT_GE(KeQueryInterruptTime() - reached, 200ull * 10'000);
}

}  // namespace
