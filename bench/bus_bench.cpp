// A full bus in virtual time: five devices with every entry streaming, 20 talk and 10 listen
// stream objects of the FireWire driver on the emulated 1394 bus driver. Reports how many
// simulated seconds pass per wall-clock second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "IsochStreams.h"
#include "kernel/emu/Pnp.h"
#include "kova/registers.h"
#include "orvane/format/format.h"
#include "sim/Machine.h"

namespace {

using namespace orvane;
namespace fmt = orvane::format;

constexpr uint32_t kDevices = 5;

// A transmit engine stand-in: three full packets of four at 48 kHz, the payload left as it is.
void fill_full(SystemObject&, IsochStream& s, IsochList& list) {
  for (ULONG p = 0; p < list.count / 2; ++p) {
    ULONG length = 0;
    for (ULONG r = 0; r < s.packets_per_descriptor; ++r) {
      const bool full = (s.packet_counter++ & 3) != 0;
      const USHORT payload = full ? USHORT(s.payload_bytes) : 0;
      const fmt::TALK_PACKET_HEADER h = fmt::talk_packet_header(s.cip_template, s.cip_template.dbc,
                                                                full ? 0x1000 : 0xFFFF, payload);
      std::memcpy(list.buffers[2 * p] + 12 * r, &h, sizeof h);
      if (full) s.cip_template.dbc = uint8_t(s.cip_template.dbc + s.frames_per_packet);
      length += payload;
    }
    list.descriptors[2 * p + 1].ulLength = length;
  }
}

const IsochEngine kEngine = {fill_full, nullptr, nullptr, nullptr};

void stream_on(sim::KovaDevice& device, bool tx, uint32_t entry, uint32_t channel) {
  const KOVA_SECTIONS s = device.sections();
  const uint32_t offset = tx ? s.tx_offset : s.rx_offset;
  const uint32_t size = device.peek(kova::section_bytes(offset) + 4);
  device.poke(kova::stream_entry_bytes(offset, size, entry), channel);
  device.poke(device.global_byte(kKovaGlobalStreamEnable), 1);
}

// The device records as discovery would leave them; the targets are the devices' own nodes.
void set_up_records(SystemObject& sys, sim::Machine& machine) {
  std::vector<PDEVICE_OBJECT> pdos;
  for (const auto& node : machine.kernel().pnp().nodes())
    if (node.parent_pdo != nullptr) pdos.push_back(node.pdo);
  const UCHAR host = UCHAR(machine.bus().topology().local_node_id & 0x3F);
  for (uint32_t slot = 0; slot < kDevices; ++slot) {
    DEVICE_RECORD& r = sys.devices[slot];
    sim::KovaDevice& d = machine.device(slot);
    r.target = pdos.at(slot);
    r.state = kDeviceStateActive;
    r.host_caps[0] = r.host_caps[1] = 1;
    r.host_node = host;
    r.tx_count = d.stream_count(sim::StreamDirection::kTx);
    r.rx_count = d.stream_count(sim::StreamDirection::kRx);
    for (uint32_t e = 0; e < r.tx_count; ++e) {
      const sim::KovaStream s = d.stream(sim::StreamDirection::kTx, e);
      r.tx_entries[e].audio_channels = s.audio_channels;
      r.tx_entries[e].midi_ports = s.midi_ports;
    }
    for (uint32_t e = 0; e < r.rx_count; ++e) {
      const sim::KovaStream s = d.stream(sim::StreamDirection::kRx, e);
      r.rx_entries[e].audio_channels = s.audio_channels;
      r.rx_entries[e].midi_ports = s.midi_ports;
    }
  }
}

void BM_FullBus(benchmark::State& state) {
  sim::MachineOptions options;
  options.devices.assign(kDevices, "varnisk");
  options.bus.isoch_bandwidth_bytes = 64'000;  // 30 streams: more than S400 carries
  sim::Machine machine(options);
  auto* sys = static_cast<SystemObject*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(SystemObject), PoolTag("Bnch")));
  std::memset(sys, 0, sizeof *sys);
  sys->sample_rate_hz = 48000;
  sys->talk_lists = 4;  // operation mode 1
  sys->engine.block_factor = 6;
  sys->packets_per_talk_descriptor = 6;
  sys->listen_lists = 10;
  sys->listen_packets_per_list = 14;
  sys->isoch_engine = &kEngine;
  set_up_records(*sys, machine);

  ULONG talk = 0, listen = 0;
  for (uint32_t slot = 0; slot < kDevices; ++slot) {
    for (ULONG e = 0; e < sys->devices[slot].rx_count; ++e, ++talk) {
      if (!NT_SUCCESS(isoch_stream_create(*sys, slot, e, talk, kStreamTalk))) {
        state.SkipWithError("talk stream creation failed");
        return;
      }
      stream_on(machine.device(slot), false, e, sys->talk()[talk]->channel);
    }
    for (ULONG e = 0; e < sys->devices[slot].tx_count; ++e, ++listen) {
      if (!NT_SUCCESS(isoch_stream_create(*sys, slot, e, listen, kStreamListen))) {
        state.SkipWithError("listen stream creation failed");
        return;
      }
      stream_on(machine.device(slot), true, e, sys->listen()[listen]->channel);
    }
  }
  const ULONG start = fmt::start_cycle_time(machine.bus().cycle_time());
  for (ULONG i = 0; i < listen; ++i) isoch_stream_start(*sys, i, kStreamListen, start);
  for (ULONG i = 0; i < talk; ++i) isoch_stream_start(*sys, i, kStreamTalk, start);
  machine.run_for(std::chrono::seconds(3));  // past the start cycle

  for (auto _ : state) machine.run_for(std::chrono::seconds(1));

  state.counters["simulated_s_per_wall_s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["talk_streams"] = talk;
  state.counters["listen_streams"] = listen;
  uint64_t received = 0;
  for (uint32_t slot = 0; slot < kDevices; ++slot)
    for (uint32_t e = 0; e < sys->devices[slot].rx_count; ++e)
      received += machine.device(slot).isoch().receive_counters(e).packets;
  state.counters["device_packets_received"] = double(received);

  isoch_streams_stop_all(*sys);
  isoch_streams_destroy_all(*sys);
  ExFreePoolWithTag(sys, PoolTag("Bnch"));
  machine.shutdown();
}
BENCHMARK(BM_FullBus)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
