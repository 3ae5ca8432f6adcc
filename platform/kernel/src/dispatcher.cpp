// The dispatcher: virtual or real clock, waits on dispatcher objects and the deadline queue.
#include "kernel/emu/Dispatcher.h"

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <sstream>

#include "kernel_private.h"

namespace kern {

namespace {

// 2007-01-01 00:00:00 UTC in 100 ns units since 1601: the virtual machine's boot time.
constexpr int64_t kVirtualBootSystemTime = (11644473600LL + 1167609600LL) * 10'000'000LL;
// The Unix epoch in 100 ns units since 1601; adding it converts the host system clock into system
// time.
constexpr int64_t kUnixEpochIn1601 = 11644473600LL * 10'000'000LL;

// The owner of a mutex may take it again even though SignalState is no longer positive; everyone
// else needs a positive SignalState.
bool is_signalled_for(const DISPATCHER_HEADER* object, PKTHREAD thread) {
  if (object->Type == DispatcherType::Mutex) {
    const auto* mutex = reinterpret_cast<const KMUTEX*>(object);
    return object->SignalState > 0 || mutex->OwnerThread == thread;
  }
  return object->SignalState > 0;
}

// Consumes the signal of `object` for `thread` (auto-reset events and timers, mutex ownership,
// semaphore count).
void satisfy(DISPATCHER_HEADER* object, PKTHREAD thread) {
  switch (object->Type) {
    case DispatcherType::Event:
    case DispatcherType::Timer:
      // Only synchronization events and timers reset, so signal_waiters wakes one waiter for them,
      // while notification ones stay signalled for every waiter.
      if (object->Synchronization) object->SignalState = 0;
      break;
    case DispatcherType::Mutex: {
      auto* mutex = reinterpret_cast<KMUTEX*>(object);
      // Only the first acquisition records the owner and adds the mutex to owned_mutexes, so that
      // list holds one entry per mutex however often it is re-taken.
      if (mutex->OwnerThread != thread) {
        // Atomic: wait() reads the owner without the dispatcher lock.
        std::atomic_ref(mutex->OwnerThread).store(thread, std::memory_order_relaxed);
        thread->owned_mutexes.push_back(mutex);
      }
      // Each acquisition lowers SignalState by one; release_mutex raises it again and gives the
      // mutex up only when it returns to 1.
      object->SignalState -= 1;
      break;
    }
    case DispatcherType::Semaphore:
      object->SignalState -= 1;
      break;
    // Waiting on a thread consumes nothing.
    case DispatcherType::Thread:
      break;
  }
}

}  // namespace

// serial_ means one thread of the machine runs at a time, handed a run token by pass_token_locked;
// it applies only in virtual time without concurrent threads.
Dispatcher::Dispatcher(Kernel& kernel, const KernelOptions& options)
    : kernel_(kernel),
      virtual_(options.virtual_time),
      serial_(options.virtual_time && !options.concurrent_threads),
      frequency_(options.performance_frequency) {
  // Taken in both modes, but only the real clock reads it, in now() and real_clock_main.
  real_boot_ = std::chrono::steady_clock::now();
  if (virtual_) {
    boot_system_time_ = kVirtualBootSystemTime;
  } else {
    // Host nanoseconds since 1970, divided by 100 and shifted by the 1601 offset, give the boot
    // time in system-time units.
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    boot_system_time_ =
        kUnixEpochIn1601 +
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100;
    priorities_refused_ = kern::host_priorities_refused();
    // Host priorities are used only when the host refused none of them.
    host_priorities_ = priorities_refused_.empty();
    // Every wait and signal takes the dispatcher lock: a normal thread preempted while it holds
    // it must not keep a DPC or the clock waiting behind other processes.
    if (host_priorities_) host_make_priority_inheriting(lock_);
  }
  // Initialised before the clock thread is started below, because an expiring timer can queue a
  // DPC from that thread.
  InitializeListHead(&dpc_queue_);
  KeInitializeEvent(&dpc_ready_, SynchronizationEvent, FALSE);
  KeInitializeEvent(&dpc_progress_, NotificationEvent, FALSE);
  for (auto& queue : queues_) {
    InitializeListHead(&queue.items);
    // Each queue's semaphore starts at zero with room up to INT32_MAX, so its count tracks the
    // items queued.
    KeInitializeSemaphore(&queue.ready, 0, INT32_MAX);
  }
  // Only the real clock needs a thread; virtual time moves solely in advance_idle_locked.
  if (!virtual_) clock_thread_ = std::thread([this] { real_clock_main(); });
}

Dispatcher::~Dispatcher() {
  stop();
  if (clock_thread_.joinable()) {
    {
      std::lock_guard guard(lock_);
      // Set under the lock so the clock thread cannot check the flag, miss the notify, and then
      // wait forever.
      stopping_clock_ = true;
    }
    clock_cv_.notify_all();
    clock_thread_.join();
  }
}

int64_t Dispatcher::now() const {
  if (virtual_) return now_.load(std::memory_order_acquire);
  // Real time is the elapsed steady time in 100 ns units plus every jump made while unobserved: 5
  // ms elapsed with 20000 skipped gives 50000 + 20000 = 70000.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              real_boot_)
                 .count() /
             100 +
         skipped_.load(std::memory_order_acquire);
}

void Dispatcher::stop_observing() {
  if (virtual_) return;
  std::lock_guard guard(lock_);
  unobserved_ = true;
  // If nothing runs at this moment, the clock jumps to the next deadline right away instead of
  // waiting for the next wait.
  if (running_ == 0) advance_idle_locked();
}

void Dispatcher::hold(int64_t start, int64_t span) {
  if (!virtual_) verifier_stop("a hold of the machine needs virtual time");
  // Written as span > kNoDeadline - start so that start + span cannot overflow.
  if (span <= 0 || start < 0 || span > kNoDeadline - start)
    verifier_stop("a hold of the machine needs a start at or after boot and a positive span");
  std::lock_guard guard(lock_);
  holds_.emplace(start, start + span);
}

void Dispatcher::resume_observing() {
  if (virtual_) return;
  std::lock_guard guard(lock_);
  unobserved_ = false;
}

size_t Dispatcher::running_threads() const {
  std::lock_guard guard(lock_);
  return running_;
}

int64_t Dispatcher::due_from(const LARGE_INTEGER& t) const {
  if (t.QuadPart < 0) {
    const int64_t delta = -t.QuadPart;
    const int64_t base = now();
    // A relative delay saturates at kNoDeadline - 1, so it never turns into "wait forever". An
    // absolute time before boot, including 0, gives a negative due, which is already in the past.
    return delta > kNoDeadline - base ? kNoDeadline - 1 : base + delta;
  }
  return t.QuadPart - boot_system_time_;  // absolute system time
}

// ---- deadlines ---------------------------------------------------------------------------------

uint64_t Dispatcher::add_deadline(int64_t due, Deadline d) {
  // The sequence is unique and rises with every arming, so keys with the same due time fire in the
  // order they were armed.
  const uint64_t sequence = ++sequence_;
  // Checked before inserting: the real clock thread needs a wake-up only when the earliest
  // deadline moved closer.
  const bool first = deadlines_.empty() || DeadlineKey{due, sequence} < deadlines_.begin()->first;
  deadlines_.emplace(DeadlineKey{due, sequence}, d);
  if (!virtual_ && first) clock_cv_.notify_all();
  return sequence;
}

void Dispatcher::remove_deadline(int64_t due, uint64_t sequence) {
  // Erasing a key that has already fired does nothing.
  deadlines_.erase(DeadlineKey{due, sequence});
}

// Fires every deadline that is due at the current time, in arming order.
void Dispatcher::fire_due_locked() {
  // Read once, so a periodic timer re-armed inside the loop is due strictly later than t and the
  // loop ends.
  const int64_t t = now();
  while (!deadlines_.empty() && deadlines_.begin()->first.first <= t) {
    const Deadline d = deadlines_.begin()->second;
    deadlines_.erase(deadlines_.begin());
    if (d.kind == Deadline::kThreadTimeout) {
      auto* thread = static_cast<PKTHREAD>(d.target);
      // Cleared before wake_thread so that it does not try to remove the entry just erased.
      thread->wait_deadline_key = 0;
      wake_thread(thread, STATUS_TIMEOUT);
    } else {
      expire_timer(static_cast<KTIMER*>(d.target));
    }
  }
}

// Virtual time (or an unobserved real-time clock): nobody can make progress, so the clock jumps
// to the next deadline.
void Dispatcher::advance_idle_locked() {
  // Firing can wake a thread, which raises running_ and ends the loop; deadlines that wake nobody
  // let the clock keep jumping.
  while (running_ == 0) {
    if (deadlines_.empty()) {
      // An idle machine is fine; an outside thread that waits for it would wait forever.
      if (virtual_)
        for (PKTHREAD thread : threads_)
          if (thread->waiting && thread->external) deadlock_stop();
      return;
    }
    int64_t due = deadlines_.begin()->first.first;
    if (virtual_) {
      // A hold that has begun by then keeps the machine from running until it ends.
      while (!holds_.empty() && holds_.begin()->first <= due) {
        if (holds_.begin()->second > due) due = holds_.begin()->second;
        holds_.erase(holds_.begin());
      }
      // Never moves virtual time backwards, even for a deadline whose due time has already passed.
      if (due > now_.load(std::memory_order_relaxed)) now_.store(due, std::memory_order_release);
    } else if (const int64_t t = now(); due > t) {
      // Adding the gap to skipped_ makes now() read exactly `due` from here on.
      skipped_.fetch_add(due - t, std::memory_order_acq_rel);
      clock_cv_.notify_all();  // the clock thread's next wake-up moved closer
    }
    fire_due_locked();
  }
}

void Dispatcher::real_clock_main() {
  if (host_priorities_) host_set_level(HostLevel::kClock);
  std::unique_lock lock(lock_);
  while (!stopping_clock_) {
    if (deadlines_.empty()) {
      clock_cv_.wait(lock);
      continue;
    }
    const int64_t due = deadlines_.begin()->first.first;
    // Subtracting skipped_ turns the deadline back into a steady-clock instant; a wait cut short
    // by a notify recomputes it on the next pass of the loop.
    const auto when = real_boot_ + std::chrono::nanoseconds(
                                       (due - skipped_.load(std::memory_order_acquire)) * 100);
    if (std::chrono::steady_clock::now() >= when) {
      fire_due_locked();
    } else {
      clock_cv_.wait_until(lock, when);
    }
  }
}

// ---- serial scheduling -------------------------------------------------------------------------

void Dispatcher::make_ready_locked(PKTHREAD thread) {
  // In concurrent mode there is no ready queue; wake_thread notifies the thread directly.
  if (serial_) ready_.push_back(thread);
}

namespace {

// Threads that give the token away and are waking its taker outside the dispatcher lock, in any
// machine: a thread object is not destroyed while one is (see thread_delete).
std::atomic<int> g_token_wakers{0};

}  // namespace

// Spins until no thread is between giving the token away and notifying its taker.
void await_token_wakers() {
  while (g_token_wakers.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

PKTHREAD Dispatcher::pass_token_locked() {
  if (holder_ != nullptr) return nullptr;
  // With nobody ready and nobody running, jumping the clock may fire a timeout that puts a thread
  // on ready_.
  if (ready_.empty() && running_ == 0) advance_idle_locked();
  // Returns null when the token is held or nobody is ready; the token then stays free until
  // make_ready_locked plus the next dispatch hand it out.
  if (ready_.empty()) return nullptr;
  holder_ = ready_.front();
  ready_.pop_front();
  return holder_;
}

void Dispatcher::dispatch_locked() {
  if (PKTHREAD next = pass_token_locked()) next->wake.notify_one();
}

void Dispatcher::await_token_locked(std::unique_lock<std::mutex>& lock, PKTHREAD self) {
  while (holder_ != self) self->wake.wait(lock);
}

void Dispatcher::deadlock_stop() const {
  verifier_stop("deadlock: every thread of the machine waits and nothing is due\n%s",
                describe_waiters().c_str());
}

std::string Dispatcher::describe_waiters() const {
  std::ostringstream out;
  for (PKTHREAD thread : threads_) {
    if (!thread->waiting) continue;
    out << "  thread '" << thread->name << "' waits";
    if (thread->has_wait_site)
      out << " in " << thread->wait_site.function << " (" << thread->wait_site.file
          << ':' << thread->wait_site.line << ')';
    out << " on";
    for (ULONG i = 0; i < thread->wait_count; ++i)
      out << ' ' << static_cast<const void*>(thread->wait_blocks[i].Object);
    out << '\n';
  }
  return out.str();
}

// ---- waits -------------------------------------------------------------------------------------

bool Dispatcher::try_satisfy(PKTHREAD thread, NTSTATUS* status) {
  // A wait with no objects, as a delay makes, can only end by its timeout.
  const ULONG count = thread->wait_count;
  if (count == 0) return false;
  if (thread->wait_type == WaitAny) {
    for (ULONG i = 0; i < count; ++i) {
      DISPATCHER_HEADER* object = thread->wait_blocks[i].Object;
      if (is_signalled_for(object, thread)) {
        satisfy(object, thread);
        *status = STATUS_WAIT_0 + NTSTATUS(i);
        return true;
      }
    }
    return false;
  }
  // Every object is checked before any is consumed, so a partial match takes nothing from any of
  // them.
  for (ULONG i = 0; i < count; ++i)
    if (!is_signalled_for(thread->wait_blocks[i].Object, thread)) return false;
  for (ULONG i = 0; i < count; ++i) satisfy(thread->wait_blocks[i].Object, thread);
  *status = STATUS_WAIT_0;
  return true;
}

void Dispatcher::wake_thread(PKTHREAD thread, NTSTATUS status) {
  for (ULONG i = 0; i < thread->wait_count; ++i) {
    LIST_ENTRY* entry = &thread->wait_blocks[i].WaitListEntry;
    if (entry->Flink != nullptr) {
      RemoveEntryList(entry);
      // Nulled links mark a block as unlinked, so a later wake skips it; blocks of a wait
      // satisfied at once were never linked and start out null.
      entry->Flink = entry->Blink = nullptr;
    }
  }
  if (thread->wait_deadline_key != 0) {
    remove_deadline(thread->wait_deadline_due, thread->wait_deadline_key);
    thread->wait_deadline_key = 0;
  }
  thread->wait_status = status;
  thread->waiting = false;
  thread->woken = true;
  thread->counted = true;
  // Balances the --running_ in wait_locked.
  ++running_;
  if (serial_) {
    // In serial mode the thread is not notified here; it runs once pass_token_locked hands it the
    // token.
    make_ready_locked(thread);
  } else {
    thread->wake.notify_one();
  }
}

void Dispatcher::signal_waiters(DISPATCHER_HEADER* object) {
  LIST_ENTRY* entry = object->WaitListHead.Flink;
  // Stops as soon as the signal is used up: a synchronization event wakes only its first
  // satisfiable waiter, a notification event wakes all of them.
  while (entry != &object->WaitListHead && object->SignalState > 0) {
    LIST_ENTRY* next = entry->Flink;
    auto* block = CONTAINING_RECORD(entry, KWAIT_BLOCK, WaitListEntry);
    PKTHREAD thread = block->Thread;
    NTSTATUS status;
    // A waiter whose other objects are not ready (WaitAll) stays on the list untouched.
    if (thread->waiting && try_satisfy(thread, &status)) {
      wake_thread(thread, status);
      // wake_thread unlinked this thread's blocks, possibly including `next`, so the walk restarts
      // from the head.
      next = object->WaitListHead.Flink;  // the list changed under us; start again
    }
    entry = next;
  }
}

NTSTATUS Dispatcher::wait_locked(std::unique_lock<std::mutex>& lock, PKTHREAD self, ULONG count,
                                 DISPATCHER_HEADER* const objects[], WAIT_TYPE type, int64_t due) {
  self->wait_type = type;
  self->wait_count = count;
  for (ULONG i = 0; i < count; ++i) {
    KWAIT_BLOCK& block = self->wait_blocks[i];
    block.Thread = self;
    block.Object = objects[i];
    block.WaitKey = USHORT(i);
    block.WaitListEntry.Flink = block.WaitListEntry.Blink = nullptr;
  }
  NTSTATUS status;
  // Succeeds without ever linking the blocks; a zero time-out therefore polls.
  if (try_satisfy(self, &status)) return status;
  // A due time already passed returns at once rather than arming a deadline that would fire
  // immediately.
  if (due != kNoDeadline && due <= now()) return STATUS_TIMEOUT;

  for (ULONG i = 0; i < count; ++i)
    InsertTailList(&objects[i]->WaitListHead, &self->wait_blocks[i].WaitListEntry);
  if (due != kNoDeadline) {
    self->wait_deadline_due = due;
    self->wait_deadline_key = add_deadline(due, Deadline{Deadline::kThreadTimeout, self});
  }
  self->waiting = true;
  self->woken = false;
  self->counted = false;
  // This thread stops counting as running before the token passes or the clock may jump.
  --running_;
  if (serial_) {
    holder_ = nullptr;
    // The taker can be this thread itself when the clock jump fired its own timeout; the loop
    // below then exits at once.
    if (PKTHREAD next = pass_token_locked(); next != nullptr && next != self) {
      // Woken under the lock, the taker would only wake to wait for it: it is woken once the
      // lock is free. Its thread object stays until the wake is done (await_token_wakers).
      g_token_wakers.fetch_add(1, std::memory_order_acq_rel);
      lock.unlock();
      next->wake.notify_one();
      g_token_wakers.fetch_sub(1, std::memory_order_acq_rel);
      lock.lock();
    }
    while (!self->woken || holder_ != self) self->wake.wait(lock);
  } else {
    // In concurrent mode only a virtual or unobserved clock may jump, and only when no thread is
    // running.
    if ((virtual_ || unobserved_) && running_ == 0) advance_idle_locked();
    while (!self->woken) self->wake.wait(lock);
  }
  self->has_wait_site = false;
  return self->wait_status;
}

NTSTATUS Dispatcher::wait(ULONG count, DISPATCHER_HEADER* const objects[], WAIT_TYPE type,
                          const LARGE_INTEGER* timeout, kern::WaitSite site) {
  PKTHREAD self = current_thread();
  // A zero time-out is a poll, allowed at any IRQL and while holding spin locks.
  const bool may_block = timeout == nullptr || timeout->QuadPart != 0;
  if (self->spin_locks_held != 0 && may_block)
    verifier_stop("thread '%s' waits while holding a spin lock", self->name.c_str());
  if (self->irql > APC_LEVEL && may_block)
    verifier_stop("thread '%s' waits at IRQL %u (DISPATCH_LEVEL or above)", self->name.c_str(),
                  unsigned(self->irql));
  if (count > MAXIMUM_WAIT_OBJECTS) verifier_stop("wait on %u objects", unsigned(count));
  // Lock order is checked before taking the dispatcher lock: holding a level-3 mutex and taking a
  // level-2 one stops, taking level 5 is fine, and level 0 on either side is skipped.
  for (ULONG i = 0; i < count; ++i) {
    if (objects[i]->Type != DispatcherType::Mutex) continue;
    auto* mutex = reinterpret_cast<KMUTEX*>(objects[i]);
    if (self->irql > APC_LEVEL)
      verifier_stop("thread '%s' takes a mutex at IRQL %u", self->name.c_str(),
                    unsigned(self->irql));
    // Without the lock: only this thread can have made itself the owner, so a relaxed load
    // tells "mine" from "not mine" exactly.
    const PKTHREAD owner = std::atomic_ref(mutex->OwnerThread).load(std::memory_order_relaxed);
    if (owner == self || mutex->Level == 0) continue;
    for (PKMUTEX held : self->owned_mutexes)
      if (held->Level != 0 && held->Level >= mutex->Level)
        verifier_stop(
            "lock order: thread '%s' takes mutex %p (level %u) while holding mutex %p "
            "(level %u)",
            self->name.c_str(), static_cast<void*>(mutex), unsigned(mutex->Level),
            static_cast<void*>(held), unsigned(held->Level));
  }
  std::unique_lock lock(lock_);
  // In serial mode only the token holder runs, so a wait from any other thread is a broken
  // schedule.
  if (serial_ && holder_ != self)
    verifier_stop("thread '%s' waits without holding the machine's run token",
                  self->name.c_str());
  self->wait_site = site;
  self->has_wait_site = true;
  // A null time-out becomes kNoDeadline, which wait_locked never arms.
  const int64_t due = timeout ? due_from(*timeout) : kNoDeadline;
  return wait_locked(lock, self, count, objects, type, due);
}

// ---- signalling --------------------------------------------------------------------------------

LONG Dispatcher::set_event_locked(KEVENT* event) {
  const LONG previous = event->Header.SignalState;
  // Set before signalling; a synchronization event is cleared again by satisfy when a waiter takes
  // it.
  event->Header.SignalState = 1;
  signal_waiters(&event->Header);
  return previous;
}

LONG Dispatcher::set_event(KEVENT* event) {
  std::lock_guard guard(lock_);
  return set_event_locked(event);
}

LONG Dispatcher::reset_event(KEVENT* event) {
  std::lock_guard guard(lock_);
  const LONG previous = event->Header.SignalState;
  event->Header.SignalState = 0;
  return previous;
}

LONG Dispatcher::pulse_event(KEVENT* event) {
  std::lock_guard guard(lock_);
  const LONG previous = set_event_locked(event);
  // Whoever could be satisfied was woken by set_event_locked; the event is then cleared
  // regardless.
  event->Header.SignalState = 0;
  return previous;
}

LONG Dispatcher::release_mutex(KMUTEX* mutex) {
  PKTHREAD self = current_thread();
  std::lock_guard guard(lock_);
  // Checked under the lock, since only this thread could have made itself the owner.
  if (mutex->OwnerThread != self)
    verifier_stop("thread '%s' releases mutex %p it does not own", self->name.c_str(),
                  static_cast<void*>(mutex));
  const LONG previous = mutex->Header.SignalState;
  mutex->Header.SignalState += 1;
  // A nested release only counts down; ownership ends and waiters are tried only when the count is
  // back to 1.
  if (mutex->Header.SignalState == 1) {
    std::atomic_ref(mutex->OwnerThread).store(nullptr, std::memory_order_relaxed);
    auto& owned = self->owned_mutexes;
    // Searched from the back, where the most recently taken mutex sits.
    for (auto it = owned.end(); it != owned.begin();) {
      --it;
      if (*it == mutex) {
        owned.erase(it);
        break;
      }
    }
    signal_waiters(&mutex->Header);
  }
  return previous;
}

LONG Dispatcher::release_semaphore_locked(KSEMAPHORE* semaphore, LONG adjustment) {
  const LONG previous = semaphore->Header.SignalState;
  // Requires previous + adjustment <= Limit, written as a subtraction so it cannot overflow: Limit
  // INT32_MAX with previous 5 and adjustment 1 passes.
  if (adjustment <= 0 || previous > semaphore->Limit - adjustment)
    verifier_stop("semaphore %p released past its limit", static_cast<void*>(semaphore));
  semaphore->Header.SignalState += adjustment;
  signal_waiters(&semaphore->Header);
  return previous;
}

LONG Dispatcher::release_semaphore(KSEMAPHORE* semaphore, LONG adjustment) {
  std::lock_guard guard(lock_);
  return release_semaphore_locked(semaphore, adjustment);
}

// ---- timers ------------------------------------------------------------------------------------

void Dispatcher::expire_timer(KTIMER* timer) {
  // Marked not inserted first, so a one-shot timer reads as idle once it has fired.
  set_inserted<UCHAR>(timer->Header.Inserted, 0);
  timer->Header.SignalState = 1;
  signal_waiters(&timer->Header);
  if (timer->Period > 0) {
    // The next period follows the last due time, so a periodic timer keeps its phase; one that
    // fell behind by whole periods (armed in the past, a late real clock) starts again from now
    // instead of firing once for every period it missed.
    const uint64_t period = uint64_t(timer->Period) * 10'000;
    const auto t = uint64_t(now());
    // Period 10 ms is 100000 units; with DueTime 1000 and now 50000 the next due is 101000, but
    // with now 500000 it becomes 600000.
    timer->DueTime = timer->DueTime + period > t ? timer->DueTime + period : t + period;
    set_inserted<UCHAR>(timer->Header.Inserted, 1);
    timer->Sequence = add_deadline(int64_t(timer->DueTime), Deadline{Deadline::kTimer, timer});
  }
  // The DPC is queued after waiters were tried, with null system arguments.
  if (timer->Dpc) queue_dpc_locked(timer->Dpc, nullptr, nullptr);
}

BOOLEAN Dispatcher::set_timer(KTIMER* timer, LARGE_INTEGER due, LONG period_ms, KDPC* dpc) {
  if (period_ms < 0)
    verifier_stop("timer %p set with a negative period", static_cast<void*>(timer));
  std::lock_guard guard(lock_);
  const BOOLEAN was_inserted = timer->Header.Inserted;
  // Re-arming replaces the pending deadline; the return value tells whether one was pending.
  if (was_inserted) remove_deadline(int64_t(timer->DueTime), timer->Sequence);
  timer->Header.SignalState = 0;
  timer->Period = period_ms;
  timer->Dpc = dpc;
  const int64_t at = due_from(due);
  // A due time before boot is stored as 0 and fires at once below.
  timer->DueTime = uint64_t(at < 0 ? 0 : at);
  set_inserted<UCHAR>(timer->Header.Inserted, 1);
  // A due time already reached expires the timer under this lock instead of arming a deadline.
  if (at <= now()) {
    expire_timer(timer);
  } else {
    timer->Sequence = add_deadline(at, Deadline{Deadline::kTimer, timer});
  }
  return was_inserted;
}

BOOLEAN Dispatcher::cancel_timer(KTIMER* timer) {
  std::lock_guard guard(lock_);
  if (!timer->Header.Inserted) return FALSE;
  // Cancelling leaves SignalState and any DPC already queued untouched.
  remove_deadline(int64_t(timer->DueTime), timer->Sequence);
  set_inserted<UCHAR>(timer->Header.Inserted, 0);
  return TRUE;
}

// ---- verifier ----------------------------------------------------------------------------------

void Dispatcher::check_free(const void* begin, size_t bytes) {
  // Looks for every pointer the dispatcher holds into [begin, begin + bytes): armed timers, queued
  // or running DPCs, owned mutexes and objects being waited on.
  const auto* lo = static_cast<const unsigned char*>(begin);
  const auto* hi = lo + bytes;
  auto inside = [&](const void* p) {
    const auto* c = static_cast<const unsigned char*>(p);
    return c >= lo && c < hi;
  };
  std::lock_guard guard(lock_);
  for (const auto& [key, d] : deadlines_)
    if (d.kind == Deadline::kTimer && inside(d.target))
      verifier_stop("freeing memory that holds an armed timer %p", d.target);
  for (LIST_ENTRY* e = dpc_queue_.Flink; e != &dpc_queue_; e = e->Flink)
    if (inside(e))
      verifier_stop("freeing memory that holds a queued DPC %p", static_cast<void*>(e));
  if (running_dpc_ && inside(running_dpc_))
    verifier_stop("freeing memory that holds DPC %p while it runs",
                  static_cast<void*>(running_dpc_));
  for (PKTHREAD thread : threads_) {
    for (PKMUTEX mutex : thread->owned_mutexes)
      if (inside(mutex))
        verifier_stop("freeing memory that holds mutex %p owned by thread '%s'",
                      static_cast<void*>(mutex), thread->name.c_str());
    if (thread->waiting)
      for (ULONG i = 0; i < thread->wait_count; ++i)
        if (inside(thread->wait_blocks[i].Object))
          verifier_stop("freeing memory that holds object %p thread '%s' waits on",
                        static_cast<void*>(thread->wait_blocks[i].Object), thread->name.c_str());
  }
}

}  // namespace kern
