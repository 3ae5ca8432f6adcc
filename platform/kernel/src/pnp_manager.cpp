// The PnP manager's thread and its control calls. Everything that changes the device tree is a
// job on the one PnP thread, so enumeration, start and removal never overlap.
#include <cstdio>

#include "kernel/emu/Dispatcher.h"
#include "kernel/emu/Io.h"
#include "pnp_private.h"

namespace kern {

namespace {

// Drains the queue in batches: each wake of `work_ready` runs jobs until the queue is empty. Jobs
// run outside the lock, so a job may post further jobs or take the lock itself. `idle` is set only
// after the queue is found empty, so it stays reset while a job runs. On shutdown the thread
// returns at that same empty check, which means jobs queued before `stopping` was set still run.
void pnp_thread_main(PVOID context) {
  auto& pnp = *static_cast<PnpManager::Impl*>(context);
  for (;;) {
    KeWaitForSingleObject(&pnp.work_ready, Executive, KernelMode, FALSE, nullptr);
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard guard(pnp.lock);
        if (pnp.jobs.empty()) {
          // `post` resets `idle` under the same lock, so a job queued just after this check leaves
          // `idle` reset rather than lost.
          KeSetEvent(&pnp.idle, IO_NO_INCREMENT, FALSE);
          if (pnp.stopping) return;
          break;
        }
        job = std::move(pnp.jobs.front());
        pnp.jobs.pop_front();
      }
      job();
    }
  }
}

// Copies one node into the snapshot type that callers outside the PnP thread receive. For a
// root-enumerated device the parent is `pnp.root`, whose `pdo` is null, so `parent_pdo` comes out
// null.
void fill_info(const DeviceNode& node, DeviceNodeInfo* info) {
  info->instance_path = node.instance_path;
  info->device_id = node.device_id;
  info->instance_id = node.instance_id;
  info->hardware_ids = node.hardware_ids;
  info->compatible_ids = node.compatible_ids;
  info->description = node.description;
  info->location = node.location;
  info->capabilities = node.caps;
  info->state = node.state;
  info->driver = node.service ? node.service->name : std::string();
  info->problem = node.problem;
  info->pdo = node.pdo;
  info->parent_pdo = node.parent ? node.parent->pdo : nullptr;
  info->depth = node.depth;
  info->reported = node.reported;
  info->power = node.power;
}

// Depth-first, parent before its children, in child order. The node passed in is not itself added,
// so walking `pnp.root` yields every device but not the PDO-less root.
void walk(const DeviceNode& node, std::vector<DeviceNodeInfo>* out) {
  for (const auto& child : node.children) {
    out->emplace_back();
    fill_info(*child, &out->back());
    walk(*child, out);
  }
}

}  // namespace

PnpManager::Impl& pnp_of(const void* object) {
  return ob_header(const_cast<void*>(object))->kernel->pnp().impl();
}

// While `stopping` is set, the job is dropped without running. Resetting `idle` before waking the
// thread makes a `wait_idle` that starts after this call block until the job has run.
void PnpManager::Impl::post(std::function<void()> job) {
  std::lock_guard guard(lock);
  if (stopping) return;
  jobs.push_back(std::move(job));
  KeResetEvent(&idle);
  KeSetEvent(&work_ready, IO_NO_INCREMENT, FALSE);
}

bool PnpManager::Impl::on_pnp_thread() const {
  // Null before `start` and after `shutdown`, so no caller counts as the PnP thread then.
  return thread != nullptr && KeGetCurrentThread() == thread;
}

// The job runs inline on the PnP thread, because queuing it and waiting there would wait on
// itself. The queued lambda captures `job` and `done` by reference; that holds only because this
// frame blocks until `done` is set.
void PnpManager::Impl::run_sync(const std::function<void()>& job) {
  if (on_pnp_thread()) {
    job();
    return;
  }
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) verifier_stop("PnP control call above PASSIVE_LEVEL");
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  {
    std::lock_guard guard(lock);
    if (stopping) verifier_stop("PnP manager used after its shutdown");
    jobs.push_back([&] {
      job();
      KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
    });
    KeResetEvent(&idle);
    KeSetEvent(&work_ready, IO_NO_INCREMENT, FALSE);
  }
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
}

PnpManager::PnpManager(Kernel& kernel) : impl_(std::make_unique<Impl>(kernel)) {
  // A synchronization event wakes the thread once per set, however many jobs were queued. `idle`
  // starts signaled because the queue starts empty.
  KeInitializeEvent(&impl_->work_ready, SynchronizationEvent, FALSE);
  KeInitializeEvent(&impl_->idle, NotificationEvent, TRUE);
}

PnpManager::~PnpManager() {
  shutdown();
}

void PnpManager::start() {
  Impl& pnp = *impl_;
  // A second call does nothing while the thread exists.
  if (pnp.thread) return;
  IoManager& io = pnp.kernel.io();
  io.set_name_resolver(
      [&pnp](std::u16string_view path, PDEVICE_OBJECT* device, std::u16string* remaining) {
        return resolve_interface_link(pnp, path, device, remaining);
      });
  // The last handle on a stack went away: a REMOVE held back for it may now be due.
  io.set_stack_closed_hook([&pnp](PDEVICE_OBJECT) { pnp.post([&pnp] { finish_removals(pnp); }); });
  pnp.thread = pnp.kernel.dispatcher().create_thread("pnp", pnp_thread_main, &pnp, nullptr);
}

// Removes the tree and unloads drivers while the thread still runs jobs. It then unhooks the I/O
// manager so no more jobs are posted from there, and only then lets the thread exit. `stopped`
// makes a later call, including the one in the destructor, do nothing.
void PnpManager::shutdown() {
  Impl& pnp = *impl_;
  if (pnp.thread == nullptr || pnp.stopped) return;
  pnp.run_sync([&pnp] {
    remove_everything(pnp);
    unload_drivers(pnp);
  });
  IoManager& io = pnp.kernel.io();
  io.set_name_resolver(nullptr);
  io.set_stack_closed_hook(nullptr);
  {
    std::lock_guard guard(pnp.lock);
    pnp.stopping = true;
    KeSetEvent(&pnp.work_ready, IO_NO_INCREMENT, FALSE);
  }
  pnp.kernel.dispatcher().join_thread(pnp.thread);
  ObDereferenceObject(pnp.thread);
  pnp.thread = nullptr;
  pnp.stopped = true;
}

PDEVICE_OBJECT PnpManager::add_root_device(std::u16string_view device_id,
                                           std::vector<std::u16string> hardware_ids,
                                           std::vector<std::u16string> compatible_ids,
                                           std::u16string_view description) {
  Impl& pnp = *impl_;
  PDEVICE_OBJECT pdo = nullptr;
  pnp.run_sync([&] {
    char digits[8];
    // Instance numbers count per folded device ID, so IDs that differ only in case share one
    // counter. The first device gets "0000", the next "0001". The counter advances even when PDO
    // creation fails.
    std::snprintf(digits, sizeof digits, "%04u", pnp.root_instances[pnp_fold(device_id)]++);
    const std::u16string instance(digits, digits + 4);
    // The root driver is loaded when the first root device is added, not in `start`.
    if (pnp.root_driver == nullptr) pnp.root_driver = load_root_driver(pnp.kernel);
    pdo = create_root_pdo(pnp, device_id, instance, std::move(hardware_ids),
                          std::move(compatible_ids), description);
    if (pdo == nullptr) return;
    DeviceNode* node = add_node(pnp, &pnp.root, pdo);
    bring_up(pnp, node);
  });
  return pdo;
}

void PnpManager::remove_root_device(PDEVICE_OBJECT pdo) {
  Impl& pnp = *impl_;
  pnp.run_sync([&] {
    auto it = pnp.by_pdo.find(pdo);
    // Only direct children of the PDO-less root qualify; a device some bus driver reported is
    // refused.
    if (it == pnp.by_pdo.end() || it->second->parent != &pnp.root)
      verifier_stop("remove_root_device(%p): not a root-enumerated device",
                    static_cast<void*>(pdo));
    unreport_root_pdo(pdo);
    vanish(pnp, it->second);
  });
}

bool PnpManager::request_removal(PDEVICE_OBJECT pdo) {
  Impl& pnp = *impl_;
  bool vetoed = false;
  pnp.run_sync([&] {
    auto it = pnp.by_pdo.find(pdo);
    if (it == pnp.by_pdo.end())
      verifier_stop("request_removal(%p): not a device node's PDO", static_cast<void*>(pdo));
    // Returns true when the removal was vetoed.
    vetoed = orderly_removal(pnp, it->second);
  });
  return vetoed;
}

void PnpManager::surprise_remove(PDEVICE_OBJECT pdo) {
  Impl& pnp = *impl_;
  pnp.run_sync([&] {
    auto it = pnp.by_pdo.find(pdo);
    if (it == pnp.by_pdo.end())
      verifier_stop("surprise_remove(%p): not a device node's PDO", static_cast<void*>(pdo));
    surprise(pnp, it->second);
  });
}

NTSTATUS PnpManager::send_pnp(PDEVICE_OBJECT device, UCHAR minor,
                              const std::function<void(PIO_STACK_LOCATION)>& setup,
                              ULONG_PTR* information) {
  return send_pnp_irp(device, minor, setup, information);
}

std::vector<DeviceNodeInfo> PnpManager::nodes() const {
  // Reads under the lock, as every thread other than the PnP thread must.
  std::lock_guard guard(impl_->lock);
  std::vector<DeviceNodeInfo> out;
  walk(impl_->root, &out);
  return out;
}

std::optional<DeviceNodeInfo> PnpManager::node(PDEVICE_OBJECT pdo) const {
  std::lock_guard guard(impl_->lock);
  auto it = impl_->by_pdo.find(pdo);
  if (it == impl_->by_pdo.end()) return std::nullopt;
  DeviceNodeInfo info;
  fill_info(*it->second, &info);
  return info;
}

PnpCounters PnpManager::counters() const {
  std::lock_guard guard(impl_->lock);
  return impl_->counters;
}

void PnpManager::wait_idle() {
  // On the PnP thread, `idle` cannot be set until the running job (this caller) returns.
  if (impl_->on_pnp_thread()) verifier_stop("wait_idle() on the PnP thread would never return");
  KeWaitForSingleObject(&impl_->idle, Executive, KernelMode, FALSE, nullptr);
}

}  // namespace kern

void IoInvalidateDeviceRelations(PDEVICE_OBJECT pdo, DEVICE_RELATION_TYPE type) {
  kern::PnpManager::Impl& pnp = kern::pnp_of(pdo);
  {
    std::lock_guard guard(pnp.lock);
    // Unknown PDOs stop at once, in the caller's context. The relation type is checked only
    // afterwards, so the check applies to every type.
    if (!pnp.by_pdo.contains(pdo))
      kern::verifier_stop("IoInvalidateDeviceRelations(%p): not a PDO the PnP manager knows",
                          static_cast<void*>(pdo));
  }
  // Only bus relations cause work; other relation types are accepted and ignored.
  if (type != BusRelations) return;
  pnp.post([&pnp, pdo] {
    // The PDO is looked up again because the node may have been removed between posting and
    // running.
    auto it = pnp.by_pdo.find(pdo);  // the node may have gone meanwhile
    if (it != pnp.by_pdo.end()) kern::enumerate(pnp, it->second);
  });
}
