// One whole host session on a machine, with the figures kovasim reports.
#include <chrono>
#include <cstring>
#include <optional>

#include "asiohost/AsioHost.h"
#include "kernel/emu/Io.h"
#include "kova/interface.h"
#include "orvane/Inspect.h"
#include "sim/Machine.h"
#include "win32/windows.h"

namespace asiohost {

namespace {

constexpr double kCommonRates[] = {32000, 44100, 48000, 88200, 96000, 176400, 192000};

uint32_t missed_acknowledgements(sim::Machine& machine) {
  // Reads one counter of the driver's bus snapshot. The session reports only its difference across
  // the run.
  return orvane::snapshot_bus(machine.kernel().io().find_driver(kova::kServiceName)).counters[4];
}

void host_session(sim::Machine& machine, const SessionOptions& options, Figures& figures) {
  Module module(options.module_path);
  if (!module.loaded()) {
    figures.error = "loading the driver: " + module.error();
    return;
  }
  // Declared after module, so the host releases its driver before Module's destructor asks whether
  // the library can unload.
  Host host(module, options.host);
  if (host.driver() == nullptr) {
    figures.error = "no driver instance";
    return;
  }
  // Every early return leaves figures.ok false and figures.error saying which step failed.
  if (!host.init()) {
    figures.error = "init: " + host.error_message();
    return;
  }
  IASIO& driver = *host.driver();
  char name[kAsioNameBytes] = {};
  driver.getDriverName(name);
  figures.driver_name = std::string(name, strnlen(name, sizeof name));
  BufferSizes& sizes = figures.buffer_sizes;
  if (driver.getBufferSize(&sizes.min, &sizes.max, &sizes.preferred, &sizes.granularity) !=
      ASE_OK) {
    figures.error = "getBufferSize failed";
    return;
  }
  for (const double rate : kCommonRates)
    if (driver.canSampleRate(rate) == ASE_OK) figures.sample_rates.push_back(rate);
  if (host.create_buffers(options.frames) != ASE_OK) {
    figures.error = "createBuffers failed";
    return;
  }
  // The latencies that hold for the buffers just made.
  driver.getLatencies(&figures.input_latency, &figures.output_latency);

  // Taken before start, so missed counts only what this run added.
  const uint32_t missed_before = missed_acknowledgements(machine);
  if (host.start() != ASE_OK) {
    figures.error = "start failed";
    return;
  }
  // From the moment the host runs: a start may wait for the talk streams first.
  const int64_t started = machine.now();
  // options.seconds is converted to nanoseconds, so 1.5 runs the machine for 1,500,000,000 ns.
  machine.run_for(std::chrono::nanoseconds(int64_t(options.seconds * 1e9)));
  const ASIOError stopped = host.stop();
  // Machine time is in 100 ns units, so 20,000,000 ticks report as 2 s.
  figures.seconds = double(machine.now() - started) / 1e7;
  // The counts are taken before stop's result is checked, so a failed stop still reports them.
  figures.switches = host.switches();
  figures.missed = missed_acknowledgements(machine) - missed_before;
  figures.frames_checked = host.frames_checked();
  figures.loopback_errors = host.loopback_errors();
  if (stopped != ASE_OK) {
    figures.error = "stop failed";
    return;
  }
  if (host.dispose_buffers() != ASE_OK) {
    figures.error = "disposeBuffers failed";
    return;
  }
  host.release();
  figures.ok = true;
}

}  // namespace

Figures run_session(sim::Machine& machine, const SessionOptions& options) {
  Figures figures;
  // The session runs inside its own user process, which ProcessScope makes current. The scope
  // closes before the process is destroyed.
  kern::Process& process = machine.create_process("asio host");
  {
    kern::ProcessScope acting(process);
    host_session(machine, options, figures);
  }
  machine.kernel().destroy_process(process);
  return figures;
}

}  // namespace asiohost
