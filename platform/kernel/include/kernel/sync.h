// Interrupt request levels, dispatcher objects (events, mutexes, semaphores), waits, spin locks,
// interlocked operations and the machine clock.
#pragma once

#include <atomic>
#include <source_location>

#include "kernel/types.h"

namespace kern {
// Emulation extra: where a wait was made, for deadlock reports. Defaulted at the caller, so the
// caller's file, line and function land here.
struct WaitSite {
  constexpr WaitSite(const char* file_ = __builtin_FILE(), unsigned line_ = __builtin_LINE(),
                     const char* function_ = __builtin_FUNCTION())
      : file(file_), line(line_), function(function_) {}
  const char* file;
  unsigned line;
  const char* function;
};
}  // namespace kern

using KIRQL = UCHAR;
using PKIRQL = KIRQL*;
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;

KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql);
void KeLowerIrql(KIRQL new_irql);
KIRQL KeRaiseIrqlToDpcLevel();

// ---- dispatcher objects ------------------------------------------------------------------------
enum class DispatcherType : UCHAR { Event = 0, Mutex = 1, Semaphore = 2, Timer = 3, Thread = 4 };
enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
enum TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 };
enum WAIT_TYPE { WaitAll = 0, WaitAny = 1 };
enum KWAIT_REASON { Executive = 0, UserRequest = 6 };
using KPRIORITY = LONG;
constexpr KPRIORITY IO_NO_INCREMENT = 0;
constexpr KPRIORITY EVENT_INCREMENT = 1;

// The common head of every object a thread can wait on. `WaitListHead` links the wait blocks of
// the threads waiting on it; only the dispatcher touches it, under its own lock.
struct DISPATCHER_HEADER {
  DispatcherType Type;
  UCHAR Absolute;  // timers: due time was absolute
  UCHAR Inserted;  // timers: in the timer queue
  UCHAR Synchronization;  // events and timers: auto-reset when a wait is satisfied
  LONG SignalState;
  LIST_ENTRY WaitListHead;
};

struct KEVENT {
  DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

struct KTHREAD;
using PKTHREAD = KTHREAD*;

struct KMUTEX {
  DISPATCHER_HEADER Header;
  LIST_ENTRY MutantListEntry;
  PKTHREAD OwnerThread;
  ULONG Level;  // lock-order rank; 0 = not checked (see KeInitializeMutex)
};
using PKMUTEX = KMUTEX*;
using PRKMUTEX = KMUTEX*;

struct KSEMAPHORE {
  DISPATCHER_HEADER Header;
  LONG Limit;
};
using PKSEMAPHORE = KSEMAPHORE*;
using PRKSEMAPHORE = KSEMAPHORE*;

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
LONG KeResetEvent(PRKEVENT event);
void KeClearEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);
LONG KePulseEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);

// `level` ranks the mutex for the lock-order check: a thread may only take a mutex whose level is
// above every checked mutex it already holds (re-taking one it owns is always allowed). The
// platform this layer replaces ignores the argument; here it is how the drivers' stated lock order
// is verified.
void KeInitializeMutex(PRKMUTEX mutex, ULONG level);
LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN wait);
LONG KeReadStateMutex(PRKMUTEX mutex);
// Emulation extra: whether the calling thread owns `mutex` (for assertions and the verifier).
bool KeIsMutexOwnedByCurrentThread(PRKMUTEX mutex);

void KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit);
LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY increment, LONG adjustment, BOOLEAN wait);
LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore);

// Waits. Relative time-outs are negative, in 100 ns units; positive values are absolute system
// time. A null time-out waits forever. A wait with a non-zero time-out above APC_LEVEL is a
// verifier stop. `site` (emulation extra) names the caller in deadlock reports.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                               BOOLEAN alertable, PLARGE_INTEGER timeout,
                               kern::WaitSite site = {});
constexpr ULONG THREAD_WAIT_OBJECTS = 3;
constexpr ULONG MAXIMUM_WAIT_OBJECTS = 64;
struct KWAIT_BLOCK;
using PKWAIT_BLOCK = KWAIT_BLOCK*;
NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE wait_type,
                                  KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                                  PLARGE_INTEGER timeout, PKWAIT_BLOCK wait_blocks,
                                  kern::WaitSite site = {});
inline NTSTATUS KeWaitForMutexObject(PRKMUTEX m, KWAIT_REASON r, KPROCESSOR_MODE mode, BOOLEAN a,
                                     PLARGE_INTEGER t,
                                     kern::WaitSite site = {}) {
  return KeWaitForSingleObject(m, r, mode, a, t, site);
}
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval,
                                kern::WaitSite site = {});

// ---- spin locks --------------------------------------------------------------------------------
// Holds 0 when free, otherwise an identifier of the owning thread (so a re-acquire by the owner
// is caught instead of spinning forever).
using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;

void KeInitializeSpinLock(PKSPIN_LOCK lock);
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL old_irql);
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL new_irql);
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);

// Scoped holder of a spin lock: keeps the saved IRQL so an early return cannot leak DISPATCH.
class KSpinLockGuard {
 public:
  explicit KSpinLockGuard(KSPIN_LOCK& lock) : lock_(&lock) { KeAcquireSpinLock(lock_, &old_); }
  ~KSpinLockGuard() {
    if (held_) KeReleaseSpinLock(lock_, old_);
  }
  void unlock() {
    held_ = false;
    KeReleaseSpinLock(lock_, old_);
  }
  void lock() {
    KeAcquireSpinLock(lock_, &old_);
    held_ = true;
  }
  KSpinLockGuard(const KSpinLockGuard&) = delete;
  KSpinLockGuard& operator=(const KSpinLockGuard&) = delete;

 private:
  PKSPIN_LOCK lock_;
  KIRQL old_ = PASSIVE_LEVEL;
  bool held_ = true;
};

// ---- interlocked operations --------------------------------------------------------------------
inline LONG InterlockedIncrement(volatile LONG* p) {
  return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(volatile LONG* p) {
  return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(volatile LONG* p, LONG v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(volatile LONG* p, LONG v) {
  return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline LONG InterlockedOr(volatile LONG* p, LONG v) {
  return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAnd(volatile LONG* p, LONG v) {
  return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline LONGLONG InterlockedCompareExchange64(volatile LONGLONG* p, LONGLONG exchange,
                                             LONGLONG comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

// ---- the machine clock -------------------------------------------------------------------------
// Every time below derives from the one machine clock (virtual or real, see Dispatcher).
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency);
ULONGLONG KeQueryInterruptTime();             // 100 ns units since boot
void KeQuerySystemTime(PLARGE_INTEGER time);  // 100 ns units since 1601-01-01
void KeQueryTickCount(PLARGE_INTEGER ticks);
ULONG KeQueryTimeIncrement();                 // 100 ns units per tick
