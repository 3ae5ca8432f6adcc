// One machine's kernel: builds its parts in dependency order and tears them down in reverse.
#include "kernel/emu/Kernel.h"

#include "kernel/emu/Dispatcher.h"
#include "kernel/emu/Io.h"
#include "kernel/emu/Pnp.h"
#include "kernel/emu/Pool.h"
#include "kernel/emu/Registry.h"
#include "kernel_private.h"

namespace kern {

namespace {

// Joins the calling thread to `kernel` for the duration of construction or teardown, so the
// kernel's parts can use the ordinary platform calls.
class BootScope {
 public:
  explicit BootScope(Kernel& kernel, const char* name)
      : kernel_(kernel), previous_(current_thread_or_null()) {
    thread_ = kernel.dispatcher().join_external(name);
    set_current_thread(thread_);
  }
  ~BootScope() {
    kernel_.dispatcher().leave_external(thread_);
    set_current_thread(previous_);
  }

 private:
  Kernel& kernel_;
  PKTHREAD previous_;
  PKTHREAD thread_;
};

void free_check(void* context, const void* begin, size_t bytes) {
  static_cast<Dispatcher*>(context)->check_free(begin, bytes);
}

}  // namespace

Kernel::Kernel(KernelOptions options) : options_(std::move(options)) {
  pool_ = std::make_unique<Pool>();
  dispatcher_ = std::make_unique<Dispatcher>(*this, options_);
  pool_->set_free_check(free_check, dispatcher_.get());
  BootScope boot(*this, "boot");
  system_process_ = std::make_unique<Process>(*this, 4, "System", true);
  registry_ = std::make_unique<Registry>(*this);
  io_ = std::make_unique<IoManager>(*this);
  pnp_ = std::make_unique<PnpManager>(*this);
  dispatcher_->start();
  pnp_->start();
}

Kernel::~Kernel() {
  teardown();
  pool_->set_free_check(nullptr, nullptr);
  dispatcher_.reset();
  pool_.reset();
}

std::vector<PoolLeak> Kernel::teardown() {
  if (torn_down_) return pool_->live_blocks();
  torn_down_ = true;
  {
    BootScope teardown(*this, "teardown");
    shutdown();
    {
      std::lock_guard guard(processes_lock_);
      for (auto& process : processes_) process->close_all();
      processes_.clear();
    }
    pnp_.reset();
    // Kernel handles go while the I/O manager can still send their cleanup and close.
    system_process_->close_all();
    io_.reset();
    // Last, so the file keeps what drivers wrote while they were removed and unloaded.
    if (!registry_->file().empty()) registry_->save();
    registry_.reset();
    system_process_->close_all();
  }
  dispatcher_->reap_all();
  system_process_.reset();
  return pool_->live_blocks();
}

void Kernel::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  pnp_->shutdown();
  io_->shutdown();
  // Its timer DPC would queue a work item after the work queues stop.
  registry_->stop_lazy_flush();
  dispatcher_->stop();
}

Process& Kernel::create_process(std::string name) {
  std::lock_guard guard(processes_lock_);
  processes_.push_back(std::make_unique<Process>(*this, next_process_id_, std::move(name), false));
  next_process_id_ += 4;
  return *processes_.back();
}

void Kernel::close_user_handles() {
  std::vector<Process*> processes;
  {
    std::lock_guard guard(processes_lock_);
    for (auto& process : processes_) processes.push_back(process.get());
  }
  // Outside the lock: closing sends cleanup and close requests, and drivers may wait in them.
  for (Process* process : processes) process->close_all();
}

void Kernel::destroy_process(Process& process) {
  process.close_all();
  std::lock_guard guard(processes_lock_);
  processes_.remove_if([&](const auto& p) { return p.get() == &process; });
}

ThreadScope::ThreadScope(Kernel& kernel, const char* name) : previous_(current_thread_or_null()) {
  thread_ = kernel.dispatcher().join_external(name);
  set_current_thread(thread_);
}

ThreadScope::~ThreadScope() {
  Dispatcher& dispatcher = thread_->kernel->dispatcher();
  dispatcher.leave_external(thread_);
  set_current_thread(previous_);
  if (previous_ != nullptr) {
    previous_->kernel->dispatcher().apply_host_level(previous_);
  } else if (dispatcher.host_levels_act()) {
    host_set_level(HostLevel::kNormal);
  }
}

ProcessScope::ProcessScope(Process& process) {
  PKTHREAD thread = current_thread();
  previous_ = thread->process;
  thread->process = &process;
}

ProcessScope::~ProcessScope() {
  current_thread()->process = previous_;
}

}  // namespace kern
