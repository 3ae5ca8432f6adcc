// A full bus in virtual time: five devices with every entry streaming through the installed
// FireWire driver, its packet engines running on every list. Reports how many simulated seconds
// pass per wall-clock second, and what the streams and devices saw while it was measured.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "kernel/emu/Io.h"
#include "kernel/emu/Pnp.h"
#include "kova/interface.h"
#include "orvane/Inspect.h"
#include "orvane/OrvaneFirewire.h"
#include "sim/Machine.h"

namespace {

constexpr uint32_t kDevices = 5;

void BM_FullBus(benchmark::State& state) {
  sim::MachineOptions options;
  options.virtual_time = true;
  options.devices.assign(kDevices, "varnisk");
  options.bus.isoch_bandwidth_bytes = 64'000;  // every entry: more than S400 carries
  options.device_options.clock_accept_delay_100ns = sim::kTypicalClockAcceptDelay100ns;
  sim::Machine machine(options);
  const std::string id = orvane::kHardwareId;
  if (!NT_SUCCESS(machine.kernel().pnp().install_driver(
          kova::kServiceName, OrvaneFirewireDriverEntry, {std::u16string(id.begin(), id.end())}))) {
    state.SkipWithError("installing the driver failed");
    return;
  }
  machine.settle();
  // Boot, the listen start two seconds ahead, the history, and the talk start two seconds ahead.
  machine.run_for(std::chrono::seconds(8));
  PDRIVER_OBJECT driver = machine.kernel().io().find_driver(kova::kServiceName);
  const orvane::BusSnapshot before = orvane::snapshot_bus(driver);

  for (auto _ : state) machine.run_for(std::chrono::seconds(1));

  const orvane::BusSnapshot after = orvane::snapshot_bus(driver);
  state.counters["simulated_s_per_wall_s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  uint64_t talk = 0, listen = 0, started = 0, packets = 0;
  for (const auto& s : after.streams) {
    (s.kind == "talk" ? talk : listen) += 1;
    started += s.started;
    packets += s.packets;
  }
  for (const auto& s : before.streams) packets -= s.packets;
  state.counters["talk_streams"] = double(talk);
  state.counters["listen_streams"] = double(listen);
  state.counters["streams_started"] = double(started);
  state.counters["stream_packets"] = double(packets);
  uint64_t received = 0, data = 0, faults = 0;
  for (const auto& device : machine.devices()) {
    for (uint32_t e = 0; e < device->model().layout.rx.size(); ++e) {
      const sim::KovaReceiveCounters k = device->isoch().receive_counters(e);
      received += k.packets;
      data += k.data_packets;
      faults += k.faults();
    }
  }
  state.counters["device_packets_received"] = double(received);
  state.counters["device_data_packets"] = double(data);
  state.counters["device_faults"] = double(faults);
  machine.shutdown();
}
BENCHMARK(BM_FullBus)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
