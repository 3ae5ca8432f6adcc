// The machine the panel runs on: real time, kovasim's devices, models, registry file and stored
// settings, the bus driver (and with --class-drivers the audio and MIDI drivers) installed, and
// the panel's user process.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Options.h"
#include "sim/Machine.h"

namespace vorn_host {

class HostMachine {
 public:
  // Throws kern::RegistryFileError for a registry file that cannot be read, std::runtime_error
  // when a driver does not install.
  // `before_driver` runs once the machine has booted, before the driver installs (settings the
  // driver reads as it starts).
  explicit HostMachine(const kovasim::Options& options, sim::MachineOptions base = {},
                       const std::function<void(sim::Machine&)>& before_driver = {});
  ~HostMachine();
  HostMachine(const HostMachine&) = delete;
  HostMachine& operator=(const HostMachine&) = delete;

  sim::Machine& machine() { return *machine_; }
  kern::Process& process() { return *process_; }
  // Ends the process and the machine; what is left over, described (empty: nothing).
  std::string shutdown();

 private:
  std::optional<sim::Machine> machine_;
  kern::Process* process_ = nullptr;
};

}  // namespace vorn_host
