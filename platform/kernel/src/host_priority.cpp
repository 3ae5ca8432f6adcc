// The host's fixed-priority class for the machine's levels, asked for once per process.
#include "kernel/emu/HostPriority.h"
#include "kernel/emu/LendingMutex.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace kern {

int host_fifo_priority(HostLevel level) {
  // Spaced so that nothing else of ours sits between them, and low in the host's range so that
  // the host's own interrupt threads still run ahead of the machine.
  switch (level) {
    case HostLevel::kNormal:
      return 0;
    case HostLevel::kSystemWorker:
      return 5;
    case HostLevel::kTimeCritical:
      return 10;
    case HostLevel::kDispatch:
      return 20;
    case HostLevel::kClock:
      return 30;
  }
  return 0;
}

namespace {

std::string probe() {
  const int wanted = host_fifo_priority(HostLevel::kClock);
  int policy = 0;
  sched_param original{};
  if (pthread_getschedparam(pthread_self(), &policy, &original) != 0)
    return "the thread's scheduling cannot be read";
  sched_param fifo{};
  fifo.sched_priority = wanted;
  const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo);
  if (error == 0) {
    pthread_setschedparam(pthread_self(), policy, &original);
    return {};
  }
  std::string reason = std::strerror(error);
  rlimit limit{};
  if (error == EPERM && getrlimit(RLIMIT_RTPRIO, &limit) == 0)
    reason += " (needs CAP_SYS_NICE or an RLIMIT_RTPRIO of at least " + std::to_string(wanted) +
              "; it is " + std::to_string(limit.rlim_cur) + ")";
  return reason;
}

}  // namespace

const std::string& host_priorities_refused() {
  // Asked again in a forked child, whose rights may differ from its parent's.
  static std::mutex lock;
  static pid_t asked_by = 0;
  static std::string reason;
  std::lock_guard guard(lock);
  if (asked_by != getpid()) {
    reason = probe();
    asked_by = getpid();
  }
  return reason;
}

void host_make_priority_inheriting(std::mutex& mutex) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
  pthread_mutex_init(mutex.native_handle(), &attributes);
  pthread_mutexattr_destroy(&attributes);
}

LendingMutex::LendingMutex() {
  host_make_priority_inheriting(*this);
}

bool host_set_level(HostLevel level) {
  // A new host thread inherits its creator's class: start from what the host says.
  thread_local HostLevel current = [] {
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0 || policy != SCHED_FIFO)
      return HostLevel::kNormal;
    for (HostLevel l : {HostLevel::kSystemWorker, HostLevel::kTimeCritical, HostLevel::kDispatch,
                        HostLevel::kClock})
      if (param.sched_priority == host_fifo_priority(l)) return l;
    return HostLevel::kClock;  // unknown: never equal to a level asked for
  }();
  if (level == current) return true;
  sched_param param{};
  param.sched_priority = host_fifo_priority(level);
  const int policy = level == HostLevel::kNormal ? SCHED_OTHER : SCHED_FIFO;
  if (pthread_setschedparam(pthread_self(), policy, &param) != 0) return false;
  current = level;
  return true;
}

}  // namespace kern
