// One machine per input, whose one device takes its ROM text, register space and notifications
// from the input: boot, discovery, a reconfiguration, the notifications, shutdown. Sanitizer
// stops, verifier stops and leaks at shutdown are findings.
//
// Input: byte 0 picks the preset; then a vendor and a model name (each a length byte and that
// many bytes); then records of 9 bytes until the end: kind, 32-bit offset, 32-bit value (big
// endian). Kind bit 0 clear: poke the register at offset modulo the mapped span before the
// driver loads. Set: after the first pass, post `value` as a notification (offset unused), or for
// kind 3 poke while the driver runs and queue a bus reset.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kernel/emu/Pnp.h"
#include "kova/interface.h"
#include "orvane/OrvaneFirewire.h"
#include "sim/Machine.h"

namespace {

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
  uint32_t quadlet() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | byte();
    return v;
  }
  std::string text() {
    std::string s;
    for (uint8_t n = byte() % 40; n != 0 && more(); --n) s.push_back(char(byte()));
    return s;
  }
};

struct Later {
  uint8_t kind;
  uint32_t offset;
  uint32_t value;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  const auto& presets = sim::kova_preset_names();
  sim::KovaModel model = *sim::kova_preset(presets[in.byte() % presets.size()]);
  if (std::string v = in.text(); !v.empty()) model.identity.vendor_name = v;
  if (std::string m = in.text(); !m.empty()) model.identity.model_name = m;

  sim::MachineOptions options;
  options.device_options.clock_accept_delay_100ns = sim::kTypicalClockAcceptDelay100ns;
  sim::Machine machine(options);
  sim::KovaDevice* device = machine.add_device(model);
  if (device == nullptr) return 0;
  machine.add_device("tamberlo");  // a well-behaved neighbour shares the bus and the clock
  machine.settle();

  // The span the layout maps: pokes land inside it (an unmapped poke changes nothing).
  const KOVA_SECTIONS sections = device->sections();
  const uint32_t span = 4 * (sections.rx_offset + 4 * 0x120);
  std::vector<Later> later;
  for (int records = 0; in.more() && records < 64; ++records) {
    const uint8_t kind = in.byte();
    const uint32_t offset = in.quadlet();
    const uint32_t value = in.quadlet();
    if (kind & 1)
      later.push_back({kind, offset, value});
    else
      device->poke((offset % span) & ~3u, value);
  }

  const std::u16string hardware_id(orvane::kHardwareId,
                                   orvane::kHardwareId + sizeof(orvane::kHardwareId) - 1);
  if (!NT_SUCCESS(machine.kernel().pnp().install_driver(kova::kServiceName,
                                                        OrvaneFirewireDriverEntry, {hardware_id})))
    std::abort();
  machine.settle();
  machine.run_for(std::chrono::seconds(2));  // discovery and the first pass

  bool reset = false;
  for (const Later& l : later) {
    if ((l.kind & 3) == 3) {
      device->poke((l.offset % span) & ~3u, l.value);
      reset = true;
    } else {
      device->post({l.value});
    }
  }
  if (reset) machine.bus_reset();
  machine.run_for(std::chrono::seconds(3));  // the notifications and the pass they queue

  if (!machine.shutdown().empty()) std::abort();  // a leak is a finding
  return 0;
}
