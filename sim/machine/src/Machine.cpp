#include "sim/Machine.h"

#include <algorithm>
#include <map>
#include <sstream>

#include "MachineScheduler.h"
#include "ieee1394/emu/BusDriver.h"
#include "ieee1394/emu/Controller.h"
#include "kernel/emu/Dispatcher.h"
#include "kernel/emu/Pnp.h"
#include "kernel/emu/Registry.h"
#include "kernel/wdm.h"

namespace sim {

namespace {

kern::KernelOptions kernel_options(const MachineOptions& options) {
  kern::KernelOptions k;
  k.virtual_time = options.virtual_time;
  k.concurrent_threads = options.concurrent_threads;
  k.registry_file = options.registry_file;
  k.registry_write_failed = options.registry_write_failed;
  k.performance_frequency = options.performance_frequency;
  k.wdm_version = options.wdm_version;
  return k;
}

}  // namespace

Machine::Machine(MachineOptions options)
    : options_(std::move(options)),
      kernel_(std::make_unique<kern::Kernel>(kernel_options(options_))) {
  main_thread_.emplace(*kernel_, "main");
  // A booted system has its logon key (drivers test for it before their first rebuild); tests
  // delete it to play a system still starting.
  kernel_->registry().create_key(kLogonKey);
  scheduler_ = std::make_unique<MachineScheduler>(*kernel_);
  kern::Kernel* kernel = kernel_.get();
  bus_ = std::make_unique<Bus>([kernel] { return kernel->dispatcher().now(); }, options_.bus);
  for (const std::string& model : options_.devices)
    if (add_device(model) == nullptr)
      kern::verifier_stop("machine: cannot plug in a device of model '%s'", model.c_str());
  ieee1394::register_controller(*kernel_, bus_.get());
  if (ieee1394::install_bus_driver(*kernel_) == nullptr)
    kern::verifier_stop("machine: the 1394 bus driver did not come up");
  settle();
}

Machine::~Machine() {
  if (leaks_) return;
  const auto leaks = shutdown();
  if (!leaks.empty())
    kern::verifier_stop("pool leaked at machine shutdown:\n%s", describe(leaks).c_str());
}

int64_t Machine::now() const {
  return kernel_->dispatcher().now();
}

void Machine::run_for(std::chrono::nanoseconds duration) {
  LARGE_INTEGER interval;
  interval.QuadPart = -(duration.count() / 100);
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

KovaDevice* Machine::add_device(const std::string& model) {
  auto preset = kova_preset(model);
  if (!preset) return nullptr;
  const uint32_t number = preset->identity.model;
  const auto instance = uint32_t(std::count_if(
      devices_.begin(), devices_.end(),
      [&](const std::unique_ptr<KovaDevice>& d) { return d->model().identity.model == number; }));
  preset = kova_preset(model, instance);
  return add_device(std::move(*preset));
}

KovaDevice* Machine::add_device(KovaModel model) {
  return add_device(std::move(model), options_.device_options);
}

KovaDevice* Machine::add_device(KovaModel model, const KovaDeviceOptions& options) {
  auto device = std::make_unique<KovaDevice>(std::move(model), options);
  device->set_scheduler(scheduler_.get());
  if (!bus_->add(*device)) return nullptr;
  devices_.push_back(std::move(device));
  return devices_.back().get();
}

ForeignHost* Machine::add_foreign_host() {
  auto host = std::make_unique<ForeignHost>(ForeignHost::kDefaultGuid + foreign_hosts_.size());
  if (!bus_->add_foreign_host(*host)) return nullptr;
  foreign_hosts_.push_back(std::move(host));
  return foreign_hosts_.back().get();
}

Scheduler& Machine::scheduler() {
  return *scheduler_;
}

bool Machine::replug(KovaDevice& device) {
  return bus_->add(device);
}

void Machine::unplug(KovaDevice& device) {
  bus_->unplug(device);
}

void Machine::remove_device(KovaDevice& device) {
  bus_->remove(device);
}

void Machine::bus_reset() {
  bus_->reset();
}

void Machine::settle() {
  // A removal can make the bus driver rescan (a node that came back), and a scan can make PnP
  // enumerate: two rounds reach the quiet state.
  for (int round = 0; round < 2; ++round) {
    ieee1394::wait_for_reset_work(*kernel_);
    kernel_->pnp().wait_idle();
  }
}

std::vector<kern::PoolLeak> Machine::shutdown() {
  if (leaks_) return *leaks_;
  // Nobody watches a machine that shuts down: its waits cost no wall time from here on.
  kernel_->dispatcher().stop_observing();
  // Timed device behaviour ends first; every node leaves and each device stack goes; then the
  // PnP manager removes the bus driver's own node and unloads every driver, and only then does
  // the controller go away.
  // User processes end first, as at a shutdown: the drivers see their handles close while their
  // work queues still run.
  kernel_->close_user_handles();
  settle();
  // What the closes set off runs to its end while the devices are still there (a driver whose
  // last device went while a handle was open lets its control device go once that handle closes).
  for (int i = 0; i < 1000 && kernel_->dispatcher().work_outstanding(); ++i)
    run_for(std::chrono::milliseconds(10));
  settle();
  scheduler_->stop();
  for (auto& device : devices_) bus_->unplug(*device);
  for (auto& host : foreign_hosts_) bus_->unplug(*host);
  settle();
  kernel_->pnp().shutdown();
  ieee1394::unregister_controller(*kernel_);
  main_thread_.reset();
  leaks_ = kernel_->teardown();
  return *leaks_;
}

// The first blocks in allocation order, then a count per tag for a long list.
std::string describe(const std::vector<kern::PoolLeak>& leaks) {
  constexpr size_t kListed = 20;
  std::ostringstream out;
  for (size_t i = 0; i < leaks.size() && i < kListed; ++i) {
    const auto& leak = leaks[i];
    out << "  tag '" << leak.tag << "' " << (leak.type == PagedPool ? "paged" : "nonpaged") << ' '
        << leak.bytes << " bytes (allocation #" << leak.sequence << ")\n";
  }
  if (leaks.size() > kListed) {
    std::map<std::string, std::pair<size_t, size_t>> by_tag;  // blocks, bytes
    for (const auto& leak : leaks) {
      auto& [blocks, bytes] = by_tag[leak.tag];
      ++blocks;
      bytes += leak.bytes;
    }
    out << "  ... " << leaks.size() - kListed << " more; in all:\n";
    for (const auto& [tag, usage] : by_tag)
      out << "  tag '" << tag << "' " << usage.first << " block(s), " << usage.second << " bytes\n";
  }
  return out.str();
}

}  // namespace sim
