// A simulated computer: one clock, one emulated kernel, its user processes and (as the simulator
// grows) its FireWire bus and devices. A test builds one in a few lines:
//
//   sim::Machine machine;                 // virtual time; the calling thread joins it
//   machine.run_for(std::chrono::seconds(2));
//   EXPECT_TRUE(machine.shutdown().empty());  // no leaks
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/emu/Kernel.h"
#include "kernel/emu/Pool.h"

namespace sim {

struct MachineOptions {
  bool virtual_time = true;
  std::string registry_file;  // persist the registry here (loaded at boot, saved at shutdown)
  int64_t performance_frequency = 3'579'545;
};

class Machine {
 public:
  explicit Machine(MachineOptions options = {});
  // Shuts down when the owner did not; leaks found then are a verifier stop.
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  kern::Kernel& kernel() { return *kernel_; }
  const MachineOptions& options() const { return options_; }

  kern::Process& create_process(const std::string& name) { return kernel_->create_process(name); }

  // Interrupt time in 100 ns units since boot.
  int64_t now() const;
  // Lets the machine run for `duration` of its own time (the calling thread waits on the clock).
  void run_for(std::chrono::nanoseconds duration);

  // Removes every device, unloads the drivers, saves the registry when it is persistent and tears
  // the kernel down. Returns what is still allocated (empty when nothing leaked). Idempotent.
  std::vector<kern::PoolLeak> shutdown();

 private:
  MachineOptions options_;
  std::unique_ptr<kern::Kernel> kernel_;
  std::optional<kern::ThreadScope> main_thread_;
  std::optional<std::vector<kern::PoolLeak>> leaks_;
};

std::string describe(const std::vector<kern::PoolLeak>& leaks);

}  // namespace sim
