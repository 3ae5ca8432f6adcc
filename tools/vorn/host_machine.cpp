#include "host_machine.h"

#include <stdexcept>

#include "ClassDrivers.h"
#include "kernel/emu/Dispatcher.h"
#include "kernel/emu/Pnp.h"
#include "kernel/emu/Registry.h"
#include "kova/interface.h"
#include "orvane/OrvaneFirewire.h"

namespace vorn_host {

HostMachine::HostMachine(const kovasim::Options& options, sim::MachineOptions base,
                         const std::function<void(sim::Machine&)>& before_driver) {
  base.virtual_time = false;  // the GUI loop waits outside the platform
  base.registry_file = options.registry_file;
  base.devices.clear();
  for (int i = 0; i < options.devices; ++i) base.devices.push_back(kovasim::model_of(options, i));
  base.device_options.clock_accept_delay_100ns = sim::kTypicalClockAcceptDelay100ns;
  machine_.emplace(std::move(base));
  // Nobody sees the machine until the panel opens: its boot skips the waits in which every
  // thread of it is idle, and the clock runs with the host's once the devices are settled.
  machine_->kernel().dispatcher().stop_observing();
  const std::u16string service =
      u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OrvaneFirewire";
  auto& registry = machine_->kernel().registry();
  if (options.rate) registry.set_dword(service, u"Sampling Rate Index", *options.rate);
  if (options.clock_source) registry.set_dword(service, u"Clock Source", *options.clock_source);
  if (options.operation_mode)
    registry.set_dword(service, u"Operation Mode", *options.operation_mode);
  if (before_driver) before_driver(*machine_);
  const std::u16string hardware_id(orvane::kHardwareId,
                                   orvane::kHardwareId + sizeof(orvane::kHardwareId) - 1);
  if (!NT_SUCCESS(machine_->kernel().pnp().install_driver(kova::kServiceName,
                                                          OrvaneFirewireDriverEntry, {hardware_id})))
    throw std::runtime_error("installing OrvaneFirewire failed");
  if (options.class_drivers)
    if (const std::string failed = kovasim::install_class_drivers(*machine_); !failed.empty())
      throw std::runtime_error(failed);
  machine_->settle();
  machine_->kernel().dispatcher().resume_observing();
  process_ = &machine_->create_process("Vorn");
}

HostMachine::~HostMachine() { shutdown(); }

std::string HostMachine::shutdown() {
  if (!machine_) return {};
  // The panel has closed: nobody watches the clock while the process and the machine end.
  machine_->kernel().dispatcher().stop_observing();
  std::string left;
  if (process_ != nullptr) {
    if (const size_t handles = process_->handle_count(); handles != 0)
      left = std::to_string(handles) + " handle(s) of the panel's process left open\n";
    machine_->kernel().destroy_process(*process_);
    process_ = nullptr;
  }
  left += sim::describe(machine_->shutdown());
  machine_.reset();
  return left;
}

}  // namespace vorn_host
