// A full bus in virtual time: five devices with every entry streaming through the installed
// FireWire driver, its packet engines running on every list. Reports how many simulated seconds
// pass per wall-clock second, and what the streams and devices saw while it was measured. The
// second case adds a kernel wave client playing 24 bits on every render channel, so the cost of
// the staging records shows as the drop in simulated seconds per wall-clock second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <limits>
#include <string>

#include "kernel/emu/Io.h"
#include "kernel/emu/Pnp.h"
#include "kova/interface.h"
#include "orvane/Inspect.h"
#include "orvane/OrvaneFirewire.h"
#include "pass_through_class.h"
#include "sim/Machine.h"
#include "wave_kernel_client.h"

namespace {

constexpr uint32_t kDevices = 5;

NTSTATUS class_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  orvane::testing::pass_through::install(driver);
  return STATUS_SUCCESS;
}

// The audio node's PDO once it started under the class driver, or null.
PDEVICE_OBJECT audio_pdo(sim::Machine& machine) {
  for (const auto& node : machine.kernel().pnp().nodes())
    if (node.driver == "OrvaneBenchClass" && node.state == kern::PnpState::Started) return node.pdo;
  return nullptr;
}

void BM_FullBus(benchmark::State& state) {
  const bool wave_client = state.range(0) != 0;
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
  if (wave_client &&
      !NT_SUCCESS(machine.kernel().pnp().install_driver("OrvaneBenchClass", class_entry,
                                                        {u"OrvaneFirewire\\CompatibleAudio"}))) {
    state.SkipWithError("installing the class driver failed");
    return;
  }
  machine.settle();
  // Boot, the listen start two seconds ahead, the history, and the talk start two seconds ahead.
  machine.run_for(std::chrono::seconds(8));
  PDRIVER_OBJECT driver = machine.kernel().io().find_driver(kova::kServiceName);

  orvane::testing::KernelRenderClient player;
  if (wave_client) {
    PDEVICE_OBJECT pdo = audio_pdo(machine);
    orvane::testing::KernelRenderClient::Plan plan;
    plan.channels = 0;  // every render channel
    plan.frames = 480;
    plan.buffers = std::numeric_limits<size_t>::max();
    plan.fill = [](size_t n, std::vector<UCHAR>& data) {
      for (size_t i = 0; i < data.size(); ++i) data[i] = UCHAR(n * 31 + i * 7);
    };
    if (pdo == nullptr || !NT_SUCCESS(player.start(pdo, plan))) {
      state.SkipWithError("no audio node to play on");
      machine.shutdown();
      return;
    }
    machine.run_for(std::chrono::milliseconds(100));
  }
  const orvane::BusSnapshot before = orvane::snapshot_bus(driver);
  const size_t buffers_before = player.completions();

  for (auto _ : state) machine.run_for(std::chrono::seconds(1));

  const size_t buffers = player.completions() - buffers_before;
  if (wave_client) {
    player.stop();
    for (int i = 0; i < 100 && !player.finished(); ++i)
      machine.run_for(std::chrono::milliseconds(20));
    player.join();
    if (player.open_status != STATUS_SUCCESS || player.refused != 0 || player.stalled)
      state.SkipWithError("the wave client did not play");
  }
  state.counters["wave_buffers_completed"] = double(buffers);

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
BENCHMARK(BM_FullBus)
    ->ArgName("wave_client")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

}  // namespace
