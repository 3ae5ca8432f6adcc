// Threads of the machine, the DPC thread and the system work queues.
#include <cstring>
#include <new>

#include "kernel/emu/Dispatcher.h"
#include "kernel_private.h"

namespace {

// Destroys the KTHREAD built in place by thread_object_create: it first calls
// kern::await_token_wakers, then runs only the destructor, because the memory came from
// ob_create_object_in and not from new. g_thread_type names this function as its delete routine.
void thread_delete(PVOID body) {
  kern::await_token_wakers();
  static_cast<KTHREAD*>(body)->~KTHREAD();
}

// Object type for every machine thread, with thread_delete as its delete routine.
// thread_object_create passes it to ob_create_object_in.
OBJECT_TYPE g_thread_type = {"Thread", PoolTag("Thre"), thread_delete, nullptr, SYNCHRONIZE,
                             0,        SYNCHRONIZE,     0x1F03FF};

// The machine thread bound to this host thread. It stays null on host threads that never entered a
// machine, and thread_trampoline clears it again when its thread ends.
thread_local PKTHREAD t_current = nullptr;

}  // namespace

POBJECT_TYPE PsThreadType = &g_thread_type;

namespace kern {

PKTHREAD current_thread_or_null() {
  return t_current;
}

// Unlike current_thread_or_null, this stops the verifier instead of returning null, so
// current_kernel and every routine that needs a calling thread can dereference the result
// directly.
PKTHREAD current_thread() {
  if (t_current == nullptr)
    verifier_stop("a kernel routine was called on a thread that belongs to no machine");
  return t_current;
}

void set_current_thread(PKTHREAD thread) {
  t_current = thread;
}

Kernel& current_kernel() {
  return *current_thread()->kernel;
}

// Allocates the object body through the object manager and constructs the KTHREAD in it. The
// header starts unsignaled, so waiters block until thread_finished sets SignalState to 1. It
// returns null when allocation fails. Counting, the id and readiness are left to the caller.
PKTHREAD thread_object_create(Kernel& kernel, const std::string& name) {
  void* body = ob_create_object_in(kernel, PsThreadType, sizeof(KTHREAD));
  if (body == nullptr) return nullptr;
  auto* thread = new (body) KTHREAD{};
  thread->Header.Type = DispatcherType::Thread;
  thread->Header.SignalState = 0;
  InitializeListHead(&thread->Header.WaitListHead);
  thread->kernel = &kernel;
  thread->name = name;
  return thread;
}

// ---- threads -----------------------------------------------------------------------------------

void Dispatcher::thread_trampoline(Dispatcher* self, PKTHREAD thread) {
  // The thread is bound before anything else runs, so current_thread works inside the start
  // routine and in the verifier checks below.
  set_current_thread(thread);
  self->apply_host_level(thread);  // not the class of the thread that created it
  // In serial mode the start routine does not run until this thread holds the token, so only the
  // token holder runs machine code.
  if (self->serial_) {
    std::unique_lock lock(self->lock_);
    self->await_token_locked(lock, thread);
  }
  thread->start(thread->start_context);
  // The checks run after the start routine returns and before thread_finished, so a thread that
  // leaks IRQL, spin locks or mutexes is caught before any joiner wakes.
  if (thread->irql != PASSIVE_LEVEL || thread->spin_locks_held != 0)
    verifier_stop("thread '%s' ended at IRQL %u", thread->name.c_str(), unsigned(thread->irql));
  if (!thread->owned_mutexes.empty())
    verifier_stop("thread '%s' ended owning a mutex", thread->name.c_str());
  self->thread_finished(thread);
  set_current_thread(nullptr);
}

// Runs under lock_. It signals the header, which wakes joiners and lets reap_finished pick this
// host thread up. The counted flag makes the running_ decrement happen at most once per thread.
void Dispatcher::thread_finished(PKTHREAD thread) {
  std::lock_guard guard(lock_);
  thread->Header.SignalState = 1;
  signal_waiters(&thread->Header);
  std::erase(threads_, thread);
  if (thread->counted) {
    thread->counted = false;
    --running_;
    if (serial_) {
      // The token goes back to the thread that lent it in join_external. With no such parent,
      // dispatch_locked picks the next ready thread.
      holder_ = thread->token_parent;
      if (holder_ == nullptr) dispatch_locked();
    } else if ((virtual_ || unobserved_) && running_ == 0) {
      advance_idle_locked();
    }
  }
}

PKTHREAD Dispatcher::create_thread(const std::string& name, PKSTART_ROUTINE routine, PVOID context,
                                   Process* process) {
  PKTHREAD thread = try_create_thread(name, routine, context, process);
  if (thread == nullptr) verifier_stop("no memory for thread '%s'", name.c_str());
  return thread;
}

// Returns null only when the object allocation fails. create_thread turns that null into a
// verifier stop.
PKTHREAD Dispatcher::try_create_thread(const std::string& name, PKSTART_ROUTINE routine,
                                       PVOID context, Process* process) {
  // Every creation first collects host threads that already ended, so finished threads do not pile
  // up between joins.
  reap_finished();
  PKTHREAD thread = thread_object_create(kernel_, name);
  if (thread == nullptr) return nullptr;
  thread->start = routine;
  thread->start_context = context;
  thread->process = process;
  ObReferenceObject(thread);  // the host thread's own reference, dropped when it is reaped
  {
    // A thread counts as running from its creation, so time cannot jump before it first runs.
    std::lock_guard guard(lock_);
    thread->counted = true;
    thread->id = next_thread_id_locked();
    ++running_;
    threads_.push_back(thread);
    make_ready_locked(thread);
  }
  // The host thread starts only after lock_ is released. hosts_lock_ is held across emplace_back,
  // so reap_finished cannot scan hosts_ before the new entry is listed.
  std::lock_guard hosts(hosts_lock_);
  hosts_.emplace_back(thread, std::thread(thread_trampoline, this, thread));
  return thread;
}

// Locks hosts_lock_ and then lock_, the same order as elsewhere. It moves each entry whose header
// is signaled into a local vector, then joins outside both locks. The join may wait briefly while
// the host finishes the tail of thread_trampoline. After the join it drops the reference taken at
// creation.
void Dispatcher::reap_finished() {
  std::vector<std::pair<PKTHREAD, std::thread>> done;
  {
    std::lock_guard hosts(hosts_lock_);
    std::lock_guard guard(lock_);
    for (auto it = hosts_.begin(); it != hosts_.end();) {
      if (it->first->Header.SignalState != 0) {
        done.push_back(std::move(*it));
        it = hosts_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [thread, host] : done) {
    host.join();
    ObDereferenceObject(thread);
  }
}

// Any host left after reaping belongs to a thread that has not finished, and the verifier stop
// names the first one.
void Dispatcher::reap_all() {
  reap_finished();
  std::lock_guard hosts(hosts_lock_);
  if (!hosts_.empty())
    verifier_stop("thread '%s' is still running when the machine is torn down",
                  hosts_.front().first->name.c_str());
}

// Waits with no timeout on the one thread header, then reaps so that the host thread is joined and
// its extra reference dropped before this returns.
void Dispatcher::join_thread(PKTHREAD thread) {
  DISPATCHER_HEADER* header = &thread->Header;
  wait(1, &header, WaitAny, nullptr);
  reap_finished();
}

// Turns the calling host thread into a machine thread. Because it has no hosts_ entry,
// reap_finished never touches it, and leave_external drops its creation reference instead.
PKTHREAD Dispatcher::join_external(const std::string& name) {
  PKTHREAD previous = current_thread_or_null();
  PKTHREAD thread = thread_object_create(kernel_, name);
  if (thread == nullptr) verifier_stop("no memory for thread '%s'", name.c_str());
  thread->external = true;
  // A unique_lock is needed because await_token_locked may release lock_ while it waits.
  std::unique_lock lock(lock_);
  thread->counted = true;
  thread->id = next_thread_id_locked();
  ++running_;
  threads_.push_back(thread);
  if (serial_) {
    // Example: a thread that holds the token calls in, so the new thread takes the token at once.
    // When it leaves, thread_finished hands the token back to the thread in token_parent.
    if (previous != nullptr && previous == holder_) {
      // The host thread already runs for this machine: the new thread runs in its place.
      thread->token_parent = previous;
      holder_ = thread;
    } else {
      make_ready_locked(thread);
      dispatch_locked();
      await_token_locked(lock, thread);
    }
  }
  return thread;
}

// Must be given a thread returned by join_external on the same host thread. It checks the thread's
// state, finishes it as a created thread would finish, then drops the creation reference.
void Dispatcher::leave_external(PKTHREAD thread) {
  if (thread->irql != PASSIVE_LEVEL || !thread->owned_mutexes.empty())
    verifier_stop("thread '%s' leaves the machine at IRQL %u or owning a mutex",
                  thread->name.c_str(), unsigned(thread->irql));
  thread_finished(thread);
  ObDereferenceObject(thread);
}

// ---- DPCs --------------------------------------------------------------------------------------

BOOLEAN Dispatcher::queue_dpc_locked(KDPC* dpc, PVOID arg1, PVOID arg2) {
  // A DPC that is already queued is left alone, and its first SystemArgument values are kept.
  if (dpc->Inserted) return FALSE;
  if (dpc_stop_) verifier_stop("DPC %p queued after the machine stopped", static_cast<void*>(dpc));
  set_inserted<UCHAR>(dpc->Inserted, 1);
  dpc->SystemArgument1 = arg1;
  dpc->SystemArgument2 = arg2;
  InsertTailList(&dpc_queue_, &dpc->DpcListEntry);
  // dpc_queued_ counts insertions, and dpc_done_ counts runs and removals. flush_dpcs relies on
  // every insertion being matched by exactly one increment of dpc_done_.
  ++dpc_queued_;
  set_event_locked(&dpc_ready_);
  return TRUE;
}

BOOLEAN Dispatcher::queue_dpc(KDPC* dpc, PVOID arg1, PVOID arg2) {
  std::lock_guard guard(lock_);
  return queue_dpc_locked(dpc, arg1, arg2);
}

BOOLEAN Dispatcher::remove_dpc(KDPC* dpc) {
  std::lock_guard guard(lock_);
  if (!dpc->Inserted) return FALSE;
  RemoveEntryList(&dpc->DpcListEntry);
  set_inserted<UCHAR>(dpc->Inserted, 0);
  // A removed DPC counts as done, so a flush that snapshotted it in its target can still finish.
  ++dpc_done_;
  return TRUE;
}

void Dispatcher::flush_dpcs() {
  PKTHREAD self = current_thread();
  // The DPC thread runs routines one at a time at DISPATCH_LEVEL, so a flush from inside a DPC
  // would wait on dpc_done_ that only that same thread advances.
  if (self->irql > APC_LEVEL) verifier_stop("DPC flush at DISPATCH_LEVEL");
  std::unique_lock lock(lock_);
  // Only DPCs queued before this snapshot are waited for. Later ones may still be pending when
  // flush_dpcs returns.
  const uint64_t target = dpc_queued_;
  DISPATCHER_HEADER* progress = &dpc_progress_.Header;
  while (dpc_done_ < target) wait_locked(lock, self, 1, &progress, WaitAny, kNoDeadline);
}

void Dispatcher::dpc_main() {
  PKTHREAD self = current_thread();
  // It runs nothing but DPCs: it stays at the dispatch level instead of changing for each one.
  set_base_level(self, HostLevel::kDispatch);
  std::unique_lock lock(lock_);
  DISPATCHER_HEADER* ready = &dpc_ready_.Header;
  for (;;) {
    if (IsListEmpty(&dpc_queue_)) {
      // The loop exits only once the queue is empty and dpc_stop_ is set, so DPCs queued before
      // stop still run.
      if (dpc_stop_) break;
      wait_locked(lock, self, 1, &ready, WaitAny, kNoDeadline);
      continue;
    }
    auto* dpc = CONTAINING_RECORD(RemoveHeadList(&dpc_queue_), KDPC, DpcListEntry);
    // Inserted is cleared before the routine runs so the routine may queue its own DPC again. The
    // fields are copied now because such a requeue overwrites the SystemArgument values.
    set_inserted<UCHAR>(dpc->Inserted, 0);
    running_dpc_ = dpc;
    const PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext;
    PVOID arg1 = dpc->SystemArgument1;
    PVOID arg2 = dpc->SystemArgument2;
    // lock_ is released for the routine so it can queue DPCs, set events or wait without
    // deadlocking.
    lock.unlock();
    self->irql = DISPATCH_LEVEL;
    routine(dpc, context, arg1, arg2);
    if (self->irql != DISPATCH_LEVEL || self->spin_locks_held != 0)
      verifier_stop("DPC routine %p returned at IRQL %u or holding a spin lock",
                    reinterpret_cast<void*>(routine), unsigned(self->irql));
    self->irql = PASSIVE_LEVEL;
    lock.lock();
    running_dpc_ = nullptr;
    ++dpc_done_;
    set_event_locked(&dpc_progress_);
    // The event is reset right after it is set, so it acts as a pulse. Current flushers wake and
    // recheck dpc_done_, and a later flush cannot see a stale signal.
    dpc_progress_.Header.SignalState = 0;
  }
}

// ---- work queues -------------------------------------------------------------------------------

void Dispatcher::queue_work_item(WORK_QUEUE_ITEM* item, WORK_QUEUE_TYPE type) {
  if (type != CriticalWorkQueue && type != DelayedWorkQueue)
    verifier_stop("work item queued to unknown queue %d", int(type));
  // queues_ is indexed by the queue type, which the check above limits to the two known types.
  WorkQueue& queue = queues_[type];
  bool grow = false;
  {
    std::lock_guard guard(lock_);
    // Items queued during stop are still accepted while any worker lives, since the workers drain
    // the list before they exit.
    if (queue.stop && queue.alive == 0)
      verifier_stop("work item %p queued after the machine stopped", static_cast<void*>(item));
    InsertTailList(&queue.items, &item->List);
    ++queue.pending;
    release_semaphore_locked(&queue.ready, 1);
    // A worker that was woken but has not taken its item yet is still idle, yet promised to an
    // earlier item: grow when the items waiting outnumber the idle workers.
    if (started_ && !queue.stop && queue.pending > queue.idle &&
        queue.alive < kMaxWorkersPerQueue) {
      grow = true;
      ++queue.alive;
    }
  }
  // The worker is spawned outside lock_ because create_thread takes lock_ and hosts_lock_ itself.
  if (grow) worker_spawn(queue, type == CriticalWorkQueue ? "critical worker+" : "delayed worker+");
}

void Dispatcher::worker_spawn(WorkQueue& queue, const std::string& name) {
  // The start block is heap-allocated because it must outlive this call. The worker copies it and
  // then deletes it before entering worker_main.
  auto* worker_start = new WorkerStart{this, &queue};
  // Listed as soon as it exists: stop() joins it and drops its creation reference. A spawn that
  // counted itself in `alive` but is not listed yet makes stop() wait for it.
  PKTHREAD worker = create_thread(
      name,
      [](PVOID p) {
        const WorkerStart s = *static_cast<WorkerStart*>(p);
        delete static_cast<WorkerStart*>(p);
        s.dispatcher->worker_main(*s.queue);
      },
      worker_start, nullptr);
  std::lock_guard guard(lock_);
  queue.workers.push_back(worker);
}

// Example: alive 4 and idle 3 means one worker is busy with an item, so the result is true even
// when no item is pending.
bool Dispatcher::work_outstanding() const {
  std::lock_guard guard(lock_);
  for (const WorkQueue& queue : queues_)
    if (queue.pending != 0 || queue.alive > queue.idle) return true;
  return false;
}

void Dispatcher::worker_main(WorkQueue& queue) {
  PKTHREAD self = current_thread();
  // Work items end the applications' requests (a stream's completions go through them): a busy
  // host must not hold them behind its other processes.
  set_base_level(self, HostLevel::kSystemWorker);
  std::unique_lock lock(lock_);
  DISPATCHER_HEADER* ready = &queue.ready.Header;
  for (;;) {
    // idle covers exactly the wait, so queue_work_item sees a worker that was woken but has not
    // dequeued yet as still idle.
    ++queue.idle;
    wait_locked(lock, self, 1, &ready, WaitAny, kNoDeadline);
    --queue.idle;
    // stop releases the semaphore once per live worker. A worker that wakes to an empty list exits
    // only if stop is set, while any remaining items are handled first.
    if (IsListEmpty(&queue.items)) {
      if (queue.stop) break;
      continue;
    }
    auto* item = CONTAINING_RECORD(RemoveHeadList(&queue.items), WORK_QUEUE_ITEM, List);
    --queue.pending;
    // Flink is cleared before the item is handed out, while the list still owns no reference to
    // it.
    item->List.Flink = nullptr;
    const PWORKER_THREAD_ROUTINE routine = item->WorkerRoutine;
    PVOID parameter = item->Parameter;
    lock.unlock();
    routine(parameter);  // may free `item`
    if (self->irql != PASSIVE_LEVEL || self->spin_locks_held != 0 || !self->owned_mutexes.empty())
      verifier_stop("work item routine %p returned at IRQL %u, holding a spin lock or a mutex",
                    reinterpret_cast<void*>(routine), unsigned(self->irql));
    lock.lock();
  }
  // alive drops under lock_ as the worker leaves, which is what lets stop's loop end.
  --queue.alive;
}

// ---- start and stop ----------------------------------------------------------------------------

void Dispatcher::start() {
  // started_ makes start run only once. The DPC thread is created before any worker, so items can
  // queue DPCs from their first run.
  if (started_) return;
  started_ = true;
  dpc_thread_ = create_thread(
      "dpc", [](PVOID d) { static_cast<Dispatcher*>(d)->dpc_main(); }, this, nullptr);
  const int counts[2] = {kernel_.options().critical_workers, kernel_.options().delayed_workers};
  const char* names[2] = {"critical worker", "delayed worker"};
  for (int q = 0; q < 2; ++q) {
    for (int i = 0; i < counts[q]; ++i) {
      {
        std::lock_guard guard(lock_);
        // alive is raised before each spawn, just as queue_work_item does, so a worker that is not
        // listed yet still holds stop back.
        ++queues_[q].alive;
      }
      worker_spawn(queues_[q], names[q] + std::string(" ") + std::to_string(i));
    }
  }
}

void Dispatcher::stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  // Work queues first: their items may still queue DPCs.
  for (auto& queue : queues_) {
    {
      std::lock_guard guard(lock_);
      queue.stop = true;
      // One release per live worker wakes every waiter, so each one finds the list empty and stop
      // set once the pending items are gone.
      if (queue.alive != 0) release_semaphore_locked(&queue.ready, LONG(queue.alive));
    }
    // A worker spawned just before the stop lists itself once it runs: wait for every one.
    for (;;) {
      PKTHREAD worker = nullptr;
      {
        std::lock_guard guard(lock_);
        if (!queue.workers.empty()) {
          worker = queue.workers.back();
          queue.workers.pop_back();
        } else if (queue.alive == 0) {
          break;
        }
      }
      if (worker == nullptr) {
        std::this_thread::yield();
        continue;
      }
      // After the join, the reference returned by create_thread is dropped, and reap_finished
      // inside join_thread has already dropped the host's reference.
      join_thread(worker);
      ObDereferenceObject(worker);
    }
  }
  {
    std::lock_guard guard(lock_);
    // The DPC thread stops last, after every worker has ended, so DPCs that work items queued
    // still run.
    dpc_stop_ = true;
    set_event_locked(&dpc_ready_);
  }
  join_thread(dpc_thread_);
  ObDereferenceObject(dpc_thread_);
  dpc_thread_ = nullptr;
  reap_finished();
}

}  // namespace kern
