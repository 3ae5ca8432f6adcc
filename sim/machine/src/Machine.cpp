#include "sim/Machine.h"

#include <sstream>

#include "kernel/emu/Dispatcher.h"
#include "kernel/wdm.h"

namespace sim {

namespace {

kern::KernelOptions kernel_options(const MachineOptions& options) {
  kern::KernelOptions k;
  k.virtual_time = options.virtual_time;
  k.registry_file = options.registry_file;
  k.performance_frequency = options.performance_frequency;
  return k;
}

}  // namespace

Machine::Machine(MachineOptions options)
    : options_(std::move(options)),
      kernel_(std::make_unique<kern::Kernel>(kernel_options(options_))) {
  main_thread_.emplace(*kernel_, "main");
}

Machine::~Machine() {
  if (leaks_) return;
  const auto leaks = shutdown();
  if (!leaks.empty()) kern::verifier_stop("pool leaked at machine shutdown:\n%s", describe(leaks).c_str());
}

int64_t Machine::now() const { return kernel_->dispatcher().now(); }

void Machine::run_for(std::chrono::nanoseconds duration) {
  LARGE_INTEGER interval;
  interval.QuadPart = -(duration.count() / 100);
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

std::vector<kern::PoolLeak> Machine::shutdown() {
  if (leaks_) return *leaks_;
  main_thread_.reset();
  leaks_ = kernel_->teardown();
  return *leaks_;
}

std::string describe(const std::vector<kern::PoolLeak>& leaks) {
  std::ostringstream out;
  for (const auto& leak : leaks)
    out << "  tag '" << leak.tag << "' " << (leak.type == PagedPool ? "paged" : "nonpaged") << ' '
        << leak.bytes << " bytes (allocation #" << leak.sequence << ")\n";
  return out.str();
}

}  // namespace sim
