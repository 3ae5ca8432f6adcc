// The emulated kernel of one machine: clock and dispatcher, pool, object manager, registry, I/O
// and PnP managers. Several kernels may live in one Linux process; every platform call finds its
// kernel through the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "kernel/emu/Object.h"
#include "kernel/emu/Pool.h"
#include "kernel/sync.h"
#include "kernel/emu/LendingMutex.h"

namespace kern {

class Dispatcher;
class Pool;
class Registry;
class IoManager;
class PnpManager;

struct KernelOptions {
  // Virtual time: the clock jumps to the next deadline whenever every thread of the machine waits.
  // Real time: the clock follows the host's monotonic clock.
  bool virtual_time = true;
  // Virtual time only: run every runnable thread at once, as the host schedules them, instead of
  // one at a time in a fixed order. For tests that provoke real races; such runs do not replay.
  bool concurrent_threads = false;
  // Performance-counter frequency in Hz (the ACPI power-management timer of the era's PCs).
  int64_t performance_frequency = 3'579'545;
  int delayed_workers = 3;   // threads of the delayed work queue
  int critical_workers = 2;  // threads of the critical work queue
  // Registry persistence: loaded at start when the file exists (one that cannot be read or parsed
  // fails the boot), written a few seconds of machine time after a change and at teardown, after
  // the drivers have unloaded.
  std::string registry_file;
  // Told when the registry file cannot be written (once per run of failures; the message names the
  // file). Called on the thread that wrote, with no kernel lock held.
  std::function<void(const std::string& message)> registry_write_failed;
  // The WDM version IoIsWdmVersionAvailable reports (major << 8 | minor): 0x0120 is Windows XP,
  // 0x0600 Windows Vista.
  uint16_t wdm_version = 0x0120;
};

class Kernel {
 public:
  explicit Kernel(KernelOptions options = {});
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  const KernelOptions& options() const { return options_; }
  Dispatcher& dispatcher() { return *dispatcher_; }
  Pool& pool() { return *pool_; }
  Registry& registry() { return *registry_; }
  IoManager& io() { return *io_; }
  PnpManager& pnp() { return *pnp_; }
  Process& system_process() { return *system_process_; }

  // User-mode processes; owned by the kernel until destroy_process (which closes their handles).
  Process& create_process(std::string name);
  void destroy_process(Process& process);
  // Closes every handle of every user process (the processes stay): what ending them at a
  // shutdown does to the drivers they had open. Call on a thread of this kernel.
  void close_user_handles();

  // State that a layer above the kernel keeps per machine (the user-mode API's settings and
  // records): one T per kernel, made on first use as T(kernel), destroyed with the kernel.
  template <typename T>
  T& extension() {
    std::lock_guard guard(extensions_lock_);
    std::shared_ptr<void>& slot = extensions_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>(*this);
    return *static_cast<T*>(slot.get());
  }
  // What drivers wrote with DbgPrint, one entry per call, in order.
  std::vector<std::string> debug_output() const;
  void debug_print(std::string line);

  // Stops the PnP manager, the work queues and the DPC thread. Idempotent.
  void shutdown();
  // Shuts down, closes every handle, frees the kernel's own objects and returns what is still
  // allocated: the leaks. Called from a thread that has left the machine. Idempotent; the
  // destructor runs it too.
  std::vector<PoolLeak> teardown();

 private:
  KernelOptions options_;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<Process> system_process_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<IoManager> io_;
  std::unique_ptr<PnpManager> pnp_;
  kern::LendingMutex processes_lock_;
  std::list<std::unique_ptr<Process>> processes_;
  uint32_t next_process_id_ = 8;
  bool shut_down_ = false;
  bool torn_down_ = false;
  kern::LendingMutex extensions_lock_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> extensions_;
  mutable kern::LendingMutex debug_lock_;
  std::vector<std::string> debug_output_;
};

// Joins the calling thread (a test's or a tool's own thread) to `kernel` for its lifetime. The
// thread counts as running until it waits through the platform, so virtual time never moves
// under a thread that is still working.
class ThreadScope {
 public:
  explicit ThreadScope(Kernel& kernel, const char* name = "external");
  ~ThreadScope();
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;

 private:
  PKTHREAD thread_;
  PKTHREAD previous_;
};

// The calling thread acts for `process` (user mode) until the scope ends.
class ProcessScope {
 public:
  explicit ProcessScope(Process& process);
  ~ProcessScope();
  ProcessScope(const ProcessScope&) = delete;
  ProcessScope& operator=(const ProcessScope&) = delete;

 private:
  Process* previous_;
};

// Stops the machine with a message, as the kernel's verifier would (death tests match
// "VERIFIER STOP").
[[noreturn]] void verifier_stop(const char* format, ...) __attribute__((format(printf, 1, 2)));

Kernel& current_kernel();  // verifier stop on a thread outside every machine
PKTHREAD current_thread_or_null();
PKTHREAD current_thread();

}  // namespace kern
