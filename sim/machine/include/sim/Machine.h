// A simulated computer: one clock, one emulated kernel, its user processes, its FireWire bus with
// the 1394 bus driver loaded, and the Kova devices plugged into it. A test builds one in a few
// lines:
//
//   sim::MachineOptions options;
//   options.devices = {"tamberlo", "quel"};
//   sim::Machine machine(options);  // virtual time; the calling thread joins it
//   machine.run_for(std::chrono::seconds(2));
//   EXPECT_TRUE(machine.shutdown().empty());  // no leaks
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/emu/Kernel.h"
#include "kernel/emu/Pool.h"
#include "sim/Bus.h"
#include "sim/ForeignHost.h"
#include "sim/KovaDevice.h"
#include "sim/Scheduler.h"

namespace sim {

inline constexpr char16_t kLogonKey[] =
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";

struct MachineOptions {
  bool virtual_time = true;
  // Virtual time only: threads of the machine run at once instead of one at a time (tests that
  // provoke real races; such runs do not replay).
  bool concurrent_threads = false;
  // Persist the registry here: loaded at boot (a file that cannot be read or parsed throws
  // kern::RegistryFileError), saved a few seconds of machine time after a change and at shutdown.
  std::string registry_file;
  // Told when the registry file cannot be written; the message names the file.
  std::function<void(const std::string& message)> registry_write_failed;
  int64_t performance_frequency = 3'579'545;
  // The Windows generation the kernel reports (IoIsWdmVersionAvailable): 0x0120 XP, 0x0600 Vista.
  uint16_t wdm_version = 0x0120;
  // Devices plugged in at boot, by preset name ("tamberlo", "quel", "varnisk"), in bus order.
  std::vector<std::string> devices;
  // Knobs of every device the machine makes (add_device can give a device its own).
  KovaDeviceOptions device_options;
  BusOptions bus;
};

class MachineScheduler;

class Machine {
 public:
  // Boots: kernel, bus with the boot devices, the 1394 bus driver installed and its root node
  // started, the device nodes enumerated. An unknown model name is a verifier stop.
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

  // ---- the bus ----------------------------------------------------------------------------------
  Bus& bus() { return *bus_; }
  // Every device the machine made, plugged in or not, in the order they were made (the slot).
  const std::vector<std::unique_ptr<KovaDevice>>& devices() const { return devices_; }
  KovaDevice& device(size_t slot) { return *devices_.at(slot); }
  // Makes a device of a preset (serials stay unique per model) and plugs it in; null for an
  // unknown model or a full bus. Call settle() to see its stack come up.
  KovaDevice* add_device(const std::string& model);
  KovaDevice* add_device(KovaModel model);
  KovaDevice* add_device(KovaModel model, const KovaDeviceOptions& options);
  // Plugs in another computer that can own devices (the bus resets); null on a full bus.
  ForeignHost* add_foreign_host();
  // Plugs a device in again after it left.
  bool replug(KovaDevice& device);
  // The device leaves now (the bus resets): its stack sees a surprise removal.
  void unplug(KovaDevice& device);
  void unplug(size_t slot) { unplug(device(slot)); }
  // Orderly removal: the device leaves at the next bus reset, which this does not cause.
  void remove_device(KovaDevice& device);
  void bus_reset();
  // Where the simulated hardware's timed behaviour runs (DISPATCH_LEVEL, on the DPC thread).
  Scheduler& scheduler();
  // Waits until the bus driver has handled every reset and the PnP manager has nothing left to
  // do. Platform waits: virtual time moves while this waits.
  void settle();

  // Stops the scheduler (timed device behaviour ends), unplugs every node and waits for the
  // device stacks to go, removes the bus driver's node (an address range a driver never freed
  // shows as a leak with tag 'ARng'), unloads
  // every driver, saves the registry when it is persistent and tears the kernel down. Returns
  // what is still allocated (empty when nothing leaked). Idempotent.
  std::vector<kern::PoolLeak> shutdown();

 private:
  MachineOptions options_;
  std::unique_ptr<kern::Kernel> kernel_;
  std::optional<kern::ThreadScope> main_thread_;
  std::optional<std::vector<kern::PoolLeak>> leaks_;
  std::unique_ptr<MachineScheduler> scheduler_;
  // Nodes outlive the bus, which lets go of them when it ends.
  std::vector<std::unique_ptr<KovaDevice>> devices_;
  std::vector<std::unique_ptr<ForeignHost>> foreign_hosts_;
  std::unique_ptr<Bus> bus_;
};

std::string describe(const std::vector<kern::PoolLeak>& leaks);

}  // namespace sim
