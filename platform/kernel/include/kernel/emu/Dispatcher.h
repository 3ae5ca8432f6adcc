// The dispatcher: the machine clock, thread bookkeeping for virtual time, waits on dispatcher
// objects, the timer queue, the DPC queue and the system work queues.
//
// Virtual time: `running_` counts the threads of the machine that can make progress. A thread
// stops counting when it blocks in a platform wait and counts again the moment another thread
// signals it (not when it is scheduled). When the count reaches zero, the thread that blocked
// last moves the clock to the earliest deadline and fires it; deadlines with equal times fire in
// the order they were armed.
//
// Serial scheduling (virtual time, the default): one thread of the machine runs at a time. It
// holds the run token until it waits through the platform or ends; the token then goes to the
// thread that became runnable first (threads woken together queue in the order they were woken).
// Nothing the host scheduler decides can then change a run, so identical runs are identical.
// Concurrent scheduling lets every runnable thread run at once, for tests that want real races.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/emu/HostPriority.h"
#include "kernel/emu/Kernel.h"
#include "kernel/timer.h"

struct KWAIT_BLOCK {
  LIST_ENTRY WaitListEntry;
  PKTHREAD Thread;
  DISPATCHER_HEADER* Object;
  USHORT WaitKey;  // index in the wait
};

// A thread of the machine. Its header makes it waitable: signalled when the thread has ended.
struct KTHREAD {
  DISPATCHER_HEADER Header;
  kern::Kernel* kernel = nullptr;
  KIRQL irql = PASSIVE_LEVEL;
  kern::Process* process = nullptr;  // user process it acts for; null = system
  std::string name;
  ULONG id = 0;  // unique in the machine, never 0 (a thread identifier)
  std::vector<PKMUTEX> owned_mutexes;  // in acquisition order
  ULONG spin_locks_held = 0;
  bool counted = false;   // counts toward the running threads (virtual time)
  bool external = false;  // a host thread that joined the machine (test, tool)
  // Real time: the level its Windows priority asks for (time-critical, or the DPC thread's).
  std::atomic<kern::HostLevel> base_level{kern::HostLevel::kNormal};

  // Wait state; owned by the dispatcher lock.
  std::condition_variable wake;
  bool waiting = false;
  bool woken = false;
  NTSTATUS wait_status = STATUS_SUCCESS;
  WAIT_TYPE wait_type = WaitAny;
  ULONG wait_count = 0;
  KWAIT_BLOCK wait_blocks[MAXIMUM_WAIT_OBJECTS];
  uint64_t wait_deadline_key = 0;  // sequence of the time-out deadline; 0 = none
  int64_t wait_deadline_due = 0;
  kern::WaitSite wait_site;  // where the current wait was made (deadlock reports)
  bool has_wait_site = false;
  // Serial scheduling: a thread that joined while its host thread ran another thread of this
  // machine took the token from that thread and gives it back when it leaves.
  KTHREAD* token_parent = nullptr;

  // Start routine of a platform thread.
  PKSTART_ROUTINE start = nullptr;
  PVOID start_context = nullptr;
};

namespace kern {

// Returns once no thread of any machine is in the middle of waking the thread it gave the run
// token to: a thread object is destroyed only then.
void await_token_wakers();

class Dispatcher {
 public:
  Dispatcher(Kernel& kernel, const KernelOptions& options);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Starts the DPC thread and the work-queue threads.
  void start();
  // Stops them; every work item queued before has run.
  void stop();

  bool virtual_time() const { return virtual_; }
  // Real time: why the host refused its fixed-priority class (then threads run as the host
  // schedules them); empty when the levels act, and in virtual time.
  const std::string& host_priorities_refused() const { return priorities_refused_; }
  bool host_levels_act() const { return host_priorities_; }
  // Real time: the calling host thread takes the level its machine thread asks for now (its
  // base level, or DISPATCH while its IRQL is there). Cheap when nothing changes.
  void apply_host_level(PKTHREAD thread) const;
  // Real time: the level a Windows priority asks for. Acts at once for the calling thread, at the
  // next IRQL change for another.
  void set_base_level(PKTHREAD thread, HostLevel level) const;
  // Real time: nothing outside the machine observes its clock any more (the run's user part is
  // over). From now on, whenever every thread of the machine waits, the clock skips ahead to the
  // earliest deadline, as virtual time does; deadlines keep their times and order. Idempotent.
  void stop_observing();
  // Real time: the clock follows the host's again from the time it has reached (a host that
  // boots its machine unobserved and then shows it). Idempotent.
  void resume_observing();
  // Virtual time: the host holds the whole machine from `start` for `span` (100 ns units since
  // boot), as a busy host holds every thread of a process now and then: the clock moves past the
  // span without running anything, and whatever fell due inside it fires late, at its end, in
  // order. Simulated hardware keeps its own time meanwhile.
  void hold(int64_t start, int64_t span);
  // One thread of the machine at a time (virtual time without concurrent threads).
  bool serial() const { return serial_; }
  // Interrupt time: 100 ns units since boot.
  int64_t now() const;
  int64_t performance_frequency() const { return frequency_; }
  // System time at boot, in 100 ns units since 1601.
  int64_t boot_system_time() const { return boot_system_time_; }

  // Threads.
  PKTHREAD create_thread(const std::string& name, PKSTART_ROUTINE start, PVOID context,
                         Process* process);
  // The same, but null when the thread object cannot be allocated (pool fault injection), for
  // callers that report the failure instead of stopping.
  PKTHREAD try_create_thread(const std::string& name, PKSTART_ROUTINE start, PVOID context,
                             Process* process);
  PKTHREAD join_external(const std::string& name);  // the calling thread joins the machine
  void leave_external(PKTHREAD thread);
  // Waits until `thread` has ended and drops the dispatcher's reference to it.
  void join_thread(PKTHREAD thread);
  size_t running_threads() const;
  // Joins every ended platform thread; a thread still alive at this point is a verifier stop.
  void reap_all();

  // Waits and signalling (the Ke* entry points land here).
  NTSTATUS wait(ULONG count, DISPATCHER_HEADER* const objects[], WAIT_TYPE type,
                const LARGE_INTEGER* timeout,
                kern::WaitSite site = {});
  LONG set_event(KEVENT* event);
  LONG reset_event(KEVENT* event);
  LONG pulse_event(KEVENT* event);
  LONG release_mutex(KMUTEX* mutex);
  LONG release_semaphore(KSEMAPHORE* semaphore, LONG adjustment);

  // Timers and DPCs.
  BOOLEAN set_timer(KTIMER* timer, LARGE_INTEGER due, LONG period_ms, KDPC* dpc);
  BOOLEAN cancel_timer(KTIMER* timer);
  BOOLEAN queue_dpc(KDPC* dpc, PVOID arg1, PVOID arg2);
  BOOLEAN remove_dpc(KDPC* dpc);
  void flush_dpcs();

  // Work queues.
  void queue_work_item(WORK_QUEUE_ITEM* item, WORK_QUEUE_TYPE queue);
  // True while a work item is queued or running.
  bool work_outstanding() const;

  // Verifier: stops when a freed block still holds an armed timer, a queued DPC, an owned mutex
  // or a waiter.
  void check_free(const void* begin, size_t bytes);

  // One line per waiting thread: its name and what it waits for (deadlock reports).
  std::string describe_waiters() const;

 private:
  struct Deadline {
    enum Kind { kThreadTimeout, kTimer } kind;
    void* target;
  };
  using DeadlineKey = std::pair<int64_t, uint64_t>;  // (due time, arming sequence)
  static constexpr int64_t kNoDeadline = INT64_MAX;

  struct WorkQueue {
    LIST_ENTRY items;
    KSEMAPHORE ready;
    std::vector<PKTHREAD> workers;  // each lists itself as it starts; guarded by lock_
    size_t alive = 0;
    size_t idle = 0;     // workers waiting for an item, woken or not
    size_t pending = 0;  // items queued that no worker has taken yet
    bool stop = false;
  };
  // A queue whose workers are all busy (a driver's work item may wait for seconds) gets another
  // one, as the system's worker pool does, up to this many.
  static constexpr size_t kMaxWorkersPerQueue = 16;
  void worker_spawn(WorkQueue& queue, const std::string& name);
  struct WorkerStart {
    Dispatcher* dispatcher;
    WorkQueue* queue;
  };

  // All of these run with lock_ held.
  NTSTATUS wait_locked(std::unique_lock<std::mutex>& lock, PKTHREAD self, ULONG count,
                       DISPATCHER_HEADER* const objects[], WAIT_TYPE type, int64_t due);
  bool try_satisfy(PKTHREAD thread, NTSTATUS* status);
  void wake_thread(PKTHREAD thread, NTSTATUS status);
  void signal_waiters(DISPATCHER_HEADER* object);
  void advance_idle_locked();
  void fire_due_locked();
  void expire_timer(KTIMER* timer);
  uint64_t add_deadline(int64_t due, Deadline d);
  void remove_deadline(int64_t due, uint64_t sequence);
  LONG set_event_locked(KEVENT* event);
  LONG release_semaphore_locked(KSEMAPHORE* semaphore, LONG adjustment);
  BOOLEAN queue_dpc_locked(KDPC* dpc, PVOID arg1, PVOID arg2);
  void thread_finished(PKTHREAD thread);
  // Thread identifiers count up in steps of four, as the platform's do; one machine's run always
  // gives its threads the same identifiers.
  ULONG next_thread_id_locked() { return last_thread_id_ += 4; }
  // Serial scheduling: `thread` can run; it runs once every thread that could run before it has
  // waited or ended.
  void make_ready_locked(PKTHREAD thread);
  // Serial scheduling: hands the token to the next ready thread; with none, lets time move.
  void dispatch_locked();
  // The same without waking the new holder: returns it (null when the token stays put) for the
  // caller to wake.
  PKTHREAD pass_token_locked();
  void await_token_locked(std::unique_lock<std::mutex>& lock, PKTHREAD self);
  [[noreturn]] void deadlock_stop() const;

  int64_t due_from(const LARGE_INTEGER& t) const;
  void reap_finished();
  void real_clock_main();
  void dpc_main();
  void worker_main(WorkQueue& queue);
  static void thread_trampoline(Dispatcher* self, PKTHREAD thread);

  Kernel& kernel_;
  const bool virtual_;
  const bool serial_;
  const int64_t frequency_;
  bool host_priorities_ = false;
  std::string priorities_refused_;
  int64_t boot_system_time_ = 0;
  std::chrono::steady_clock::time_point real_boot_;

  mutable std::mutex lock_;  // the dispatcher lock
  std::atomic<int64_t> now_{0};
  // Real time after stop_observing: the machine time skipped so far, added to the host's clock.
  std::atomic<int64_t> skipped_{0};
  std::multimap<int64_t, int64_t> holds_;  // start -> end; virtual time; under lock_
  bool unobserved_ = false;
  size_t running_ = 0;
  uint64_t sequence_ = 0;
  ULONG last_thread_id_ = 0;
  std::map<DeadlineKey, Deadline> deadlines_;
  std::vector<PKTHREAD> threads_;  // every live thread of the machine
  // Serial scheduling: the thread that runs, and the threads that may run next, in order.
  PKTHREAD holder_ = nullptr;
  std::deque<PKTHREAD> ready_;

  // Host threads of the platform threads; joined once they have ended.
  std::mutex hosts_lock_;
  std::vector<std::pair<PKTHREAD, std::thread>> hosts_;

  // Real-time clock thread.
  std::condition_variable clock_cv_;
  std::thread clock_thread_;
  bool stopping_clock_ = false;

  // DPC queue.
  LIST_ENTRY dpc_queue_;
  KEVENT dpc_ready_;     // synchronization event: the queue is not empty
  KEVENT dpc_progress_;  // notification event, pulsed when a DPC finishes
  uint64_t dpc_queued_ = 0;
  uint64_t dpc_done_ = 0;
  KDPC* running_dpc_ = nullptr;
  bool dpc_stop_ = false;
  PKTHREAD dpc_thread_ = nullptr;

  WorkQueue queues_[2];  // indexed by WORK_QUEUE_TYPE
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace kern
