// The Ke* entry points of IRQL, dispatcher objects, spin locks and the clock.
#include <atomic>
#include <cstring>
#include <ctime>

#include "kernel/emu/Dispatcher.h"
#include "kernel_private.h"

using kern::current_thread;
using kern::verifier_stop;

namespace {

// Every Ke entry point below acts on the dispatcher of the calling thread's kernel.
kern::Dispatcher& dispatcher() {
  return kern::current_kernel().dispatcher();
}

// The whole header is zeroed, then given its type, initial signal state and the Synchronization
// flag that marks auto-reset events and timers. Its wait list starts empty.
void init_header(DISPATCHER_HEADER* header, DispatcherType type, LONG state, bool synchronization) {
  std::memset(header, 0, sizeof(*header));
  header->Type = type;
  header->SignalState = state;
  header->Synchronization = synchronization ? 1 : 0;
  InitializeListHead(&header->WaitListHead);
}

OBJECT_TYPE g_event_type = {"Event",
                            PoolTag("Even"),
                            nullptr,
                            nullptr,
                            EVENT_QUERY_STATE | SYNCHRONIZE,
                            EVENT_MODIFY_STATE | SYNCHRONIZE,
                            SYNCHRONIZE,
                            EVENT_ALL_ACCESS};

}  // namespace

// Every kernel shares this one static event object type.
POBJECT_TYPE ExEventObjectType = &g_event_type;

// ---- IRQL --------------------------------------------------------------------------------------

// Threads outside every machine (the kernel being built or torn down) act at PASSIVE_LEVEL.
KIRQL KeGetCurrentIrql() {
  // Returns null for threads outside every machine, which the comment above puts at PASSIVE_LEVEL.
  PKTHREAD thread = kern::current_thread_or_null();
  return thread ? thread->irql : PASSIVE_LEVEL;
}

void KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql) {
  PKTHREAD thread = current_thread();
  // Raising to a lower IRQL stops the machine; raising to the same level is allowed.
  if (new_irql < thread->irql)
    verifier_stop("KeRaiseIrql to %u from the higher IRQL %u", unsigned(new_irql),
                  unsigned(thread->irql));
  *old_irql = thread->irql;
  thread->irql = new_irql;
  // The dispatcher is told only when the level crosses DISPATCH_LEVEL. PASSIVE to DISPATCH calls
  // it; DISPATCH to a higher level does not.
  if (*old_irql < DISPATCH_LEVEL && new_irql >= DISPATCH_LEVEL)
    thread->kernel->dispatcher().apply_host_level(thread);
}

void KeLowerIrql(KIRQL new_irql) {
  PKTHREAD thread = current_thread();
  if (new_irql > thread->irql)
    verifier_stop("KeLowerIrql to %u from the lower IRQL %u", unsigned(new_irql),
                  unsigned(thread->irql));
  const KIRQL old_irql = thread->irql;
  thread->irql = new_irql;
  // The mirror of KeRaiseIrql: only a drop from DISPATCH_LEVEL or above to below it calls
  // apply_host_level.
  if (old_irql >= DISPATCH_LEVEL && new_irql < DISPATCH_LEVEL)
    thread->kernel->dispatcher().apply_host_level(thread);
}

KIRQL KeRaiseIrqlToDpcLevel() {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

// ---- events, mutexes, semaphores ---------------------------------------------------------------

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  // A SynchronizationEvent is marked auto-reset. Any other type stays signalled until it is reset.
  // The initial state is 1 or 0.
  init_header(&event->Header, DispatcherType::Event, state ? 1 : 0, type == SynchronizationEvent);
}

// The priority increment and wait flag are accepted and ignored.
LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN) {
  return dispatcher().set_event(event);
}
LONG KeResetEvent(PRKEVENT event) {
  return dispatcher().reset_event(event);
}
void KeClearEvent(PRKEVENT event) {
  // The same reset as KeResetEvent, with the previous state discarded.
  dispatcher().reset_event(event);
}
LONG KeReadStateEvent(PRKEVENT event) {
  // Reads the header without going through the dispatcher, so the value can be stale when used.
  return event->Header.SignalState;
}
LONG KePulseEvent(PRKEVENT event, KPRIORITY, BOOLEAN) {
  return dispatcher().pulse_event(event);
}

void KeInitializeMutex(PRKMUTEX mutex, ULONG level) {
  // A mutex starts free (state 1) with no owner. Its level feeds the lock-order check shown by the
  // death test below, where taking level 1 while holding level 2 stops.
  init_header(&mutex->Header, DispatcherType::Mutex, 1, false);
  mutex->OwnerThread = nullptr;
  mutex->Level = level;
  mutex->MutantListEntry.Flink = mutex->MutantListEntry.Blink = nullptr;
}

LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN) {
  return dispatcher().release_mutex(mutex);
}
LONG KeReadStateMutex(PRKMUTEX mutex) {
  return mutex->Header.SignalState;
}
bool KeIsMutexOwnedByCurrentThread(PRKMUTEX mutex) {
  // Read without the dispatcher lock, like the owner check in a wait.
  const PKTHREAD owner = std::atomic_ref(mutex->OwnerThread).load(std::memory_order_relaxed);
  // A null owner never matches, including when the caller runs outside any machine and the current
  // thread is null.
  return owner != nullptr && owner == kern::current_thread_or_null();
}

void KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit) {
  // `count` is the initial signal state; `limit` is kept for releases.
  init_header(&semaphore->Header, DispatcherType::Semaphore, count, false);
  semaphore->Limit = limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY, LONG adjustment, BOOLEAN) {
  return dispatcher().release_semaphore(semaphore, adjustment);
}

LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore) {
  return semaphore->Header.SignalState;
}

// ---- waits -------------------------------------------------------------------------------------

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                               PLARGE_INTEGER timeout, kern::WaitSite site) {
  DISPATCHER_HEADER* header = static_cast<DISPATCHER_HEADER*>(object);
  // A single-object wait is WaitAny over one header, so success returns STATUS_WAIT_0.
  return dispatcher().wait(1, &header, WaitAny, timeout, site);
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE wait_type, KWAIT_REASON,
                                  KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout, PKWAIT_BLOCK,
                                  kern::WaitSite site) {
  // Stops before the fixed-size headers array below could be overrun.
  if (count > MAXIMUM_WAIT_OBJECTS) verifier_stop("wait on %u objects", unsigned(count));
  DISPATCHER_HEADER* headers[MAXIMUM_WAIT_OBJECTS];
  for (ULONG i = 0; i < count; ++i) headers[i] = static_cast<DISPATCHER_HEADER*>(objects[i]);
  return dispatcher().wait(count, headers, wait_type, timeout, site);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval,
                                kern::WaitSite site) {
  // A wait on no objects can only end by its timeout, which counts as success here. Any other
  // status passes through.
  NTSTATUS status = dispatcher().wait(0, nullptr, WaitAny, interval, site);
  return status == STATUS_TIMEOUT ? STATUS_SUCCESS : status;
}

// ---- spin locks --------------------------------------------------------------------------------

void KeInitializeSpinLock(PKSPIN_LOCK lock) {
  *lock = 0;
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
  PKTHREAD self = current_thread();
  if (self->irql < DISPATCH_LEVEL)
    verifier_stop("KeAcquireSpinLockAtDpcLevel at IRQL %u", unsigned(self->irql));
  // The lock word holds its owner's thread pointer and is 0 when free. That is what lets
  // re-acquiring, and releasing by a non-owner, be detected.
  const auto me = reinterpret_cast<ULONG_PTR>(self);
  if (__atomic_load_n(lock, __ATOMIC_RELAXED) == me)
    verifier_stop("thread '%s' acquires spin lock %p it already holds", self->name.c_str(),
                  static_cast<void*>(lock));
  for (unsigned spins = 0;; ++spins) {
    ULONG_PTR expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      break;
    // The first 65 attempts spin without yielding; after that each failed attempt yields.
    if (spins > 64) sched_yield();
    // A yield only lets threads of the spinner's own class run; a holder preempted by a
    // fixed-priority spinner on its core would then never get back. Sleeping now and then bounds
    // every spin, whatever the host's classes.
    if (spins > 1024 && spins % 256 == 0) {
      const timespec pause{0, 20'000};
      nanosleep(&pause, nullptr);
    }
  }
  // The count lets waits made under a spin lock be stopped, as a death test below checks.
  ++self->spin_locks_held;
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
  PKTHREAD self = current_thread();
  if (__atomic_load_n(lock, __ATOMIC_RELAXED) != reinterpret_cast<ULONG_PTR>(self))
    verifier_stop("thread '%s' releases spin lock %p it does not hold", self->name.c_str(),
                  static_cast<void*>(lock));
  // The count drops before the release store makes the lock free for others.
  --self->spin_locks_held;
  __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL old_irql) {
  // Raise first, then acquire; KeReleaseSpinLock undoes this in the reverse order.
  KeRaiseIrql(DISPATCH_LEVEL, old_irql);
  KeAcquireSpinLockAtDpcLevel(lock);
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL new_irql) {
  KeReleaseSpinLockFromDpcLevel(lock);
  KeLowerIrql(new_irql);
}

// ---- clock -------------------------------------------------------------------------------------

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
  kern::Dispatcher& d = dispatcher();
  const int64_t hz = d.performance_frequency();
  if (frequency) frequency->QuadPart = hz;
  LARGE_INTEGER value;
  // Split the product so it cannot overflow for any uptime.
  const int64_t t = d.now();
  // Example: hz 3,579,545 and t 15,000,000 (1.5 s) give 1 × 3,579,545 + 5,000,000 × 3,579,545 /
  // 10,000,000 = 3,579,545 + 1,789,772 = 5,369,317.
  value.QuadPart = (t / 10'000'000) * hz + (t % 10'000'000) * hz / 10'000'000;
  return value;
}

ULONGLONG KeQueryInterruptTime() {
  // Machine uptime in 100 ns units.
  return ULONGLONG(dispatcher().now());
}

void KeQuerySystemTime(PLARGE_INTEGER time) {
  kern::Dispatcher& d = dispatcher();
  // Absolute system time: boot system time plus uptime, both in 100 ns units.
  time->QuadPart = d.boot_system_time() + d.now();
}

constexpr ULONG kTimeIncrement = 156'250;  // 15.625 ms per clock tick

void KeQueryTickCount(PLARGE_INTEGER ticks) {
  // Example: one second of uptime, 10,000,000 units, is 10,000,000 / 156,250 = 64 ticks.
  ticks->QuadPart = dispatcher().now() / kTimeIncrement;
}
ULONG KeQueryTimeIncrement() {
  return kTimeIncrement;
}

// ---- timers, DPCs, work items, threads ---------------------------------------------------------

void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
  // A zeroed DPC starts with no queue state.
  std::memset(dpc, 0, sizeof(*dpc));
  dpc->DeferredRoutine = routine;
  dpc->DeferredContext = context;
}

BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID arg1, PVOID arg2) {
  return dispatcher().queue_dpc(dpc, arg1, arg2);
}
BOOLEAN KeRemoveQueueDpc(PRKDPC dpc) {
  return dispatcher().remove_dpc(dpc);
}
void KeFlushQueuedDpcs() {
  dispatcher().flush_dpcs();
}

void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type) {
  // The whole timer is zeroed first, then its header is set. It starts unsignalled;
  // SynchronizationTimer sets the auto-reset flag.
  std::memset(timer, 0, sizeof(*timer));
  init_header(&timer->Header, DispatcherType::Timer, 0, type == SynchronizationTimer);
}
void KeInitializeTimer(PKTIMER timer) {
  KeInitializeTimerEx(timer, NotificationTimer);
}

BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER due_time, PKDPC dpc) {
  // Period 0 makes a one-shot timer. In the tests, a negative due time is relative in 100 ns
  // units, and an absolute one is a system time.
  return dispatcher().set_timer(timer, due_time, 0, dpc);
}
BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER due_time, LONG period_ms, PKDPC dpc) {
  return dispatcher().set_timer(timer, due_time, period_ms, dpc);
}
BOOLEAN KeCancelTimer(PKTIMER timer) {
  return dispatcher().cancel_timer(timer);
}
BOOLEAN KeReadStateTimer(PKTIMER timer) {
  // True once the timer has expired and stays signalled.
  return timer->Header.SignalState > 0;
}

void ExQueueWorkItem(PWORK_QUEUE_ITEM item, WORK_QUEUE_TYPE queue) {
  dispatcher().queue_work_item(item, queue);
}

NTSTATUS PsCreateSystemThread(PHANDLE thread_handle, ULONG access, OBJECT_ATTRIBUTES*, HANDLE,
                              PVOID, PKSTART_ROUTINE start, PVOID context) {
  kern::Kernel& kernel = kern::current_kernel();
  // The local reference is dropped right after the handle is inserted. Callers reach the thread
  // through the returned handle, as the tests do with ObReferenceObjectByHandle.
  PKTHREAD thread = kernel.dispatcher().create_thread("system thread", start, context, nullptr);
  *thread_handle = kernel.system_process().insert(thread, access);
  ObDereferenceObject(thread);
  return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS) {
  // Always stops the machine; a system thread ends by returning from its start routine.
  verifier_stop("PsTerminateSystemThread is not supported: return from the start routine instead");
}

PKTHREAD KeGetCurrentThread() {
  return current_thread();
}
