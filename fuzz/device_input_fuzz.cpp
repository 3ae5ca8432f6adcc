// Device input against OrvaneFirewire. One machine, with the driver loaded, lives across inputs;
// each input plugs a device whose ROM text, register space and notifications it gives (and, if it
// asks, a well-behaved neighbour), lets the driver discover it and run its pass, sends the
// notifications, then unplugs everything and lets the driver settle. Findings: sanitizer and
// verifier stops, and any pool block the input left behind (counted by tag against the empty-bus
// state). Every kInputsPerMachine inputs, and at exit, the machine shuts down with its own leak
// check and a fresh one boots.
//
// Input: byte 0 picks the preset (bits 0-1), a neighbour (bit 2) and its preset (bits 3-4), an
// orderly removal instead of an unplug (bit 5), and a device that never accepts a clock (bit 6).
// Then a vendor and a model name (each a length byte and that many bytes), then records of 9
// bytes until the end: kind, 32-bit offset, 32-bit value (big endian). Kind bit 0 clear: poke the
// register at offset modulo the mapped span before the device is plugged in. Set: after the first
// pass, post `value` as a notification (offset unused), or for kind 3 poke while the driver runs
// and queue a bus reset.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/emu/Io.h"
#include "kernel/emu/Pnp.h"
#include "kernel/emu/Pool.h"
#include "kova/interface.h"
#include "orvane/Inspect.h"
#include "orvane/OrvaneFirewire.h"
#include "sim/Machine.h"

namespace {

using std::chrono::milliseconds;

// Bounds the machine's own state (registry keys of every device ID seen, machine time).
constexpr int kInputsPerMachine = 1000;
// Machine time an input may take for its passes; the driver's fixed waits fit well inside.
constexpr auto kStep = milliseconds(250);
constexpr int kMostSteps = 24;
constexpr int kMostStepsEmpty = 240;
// Workers the kernel may add to its two work queues (kMaxWorkersPerQueue each, less the first).
constexpr size_t kKernelWorkersAdded = 2 * 16;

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

using Usage = std::map<std::string, kern::PoolTagUsage>;

bool same(const Usage& a, const Usage& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
    if (i->first != j->first || i->second.blocks != j->second.blocks ||
        i->second.bytes != j->second.bytes)
      return false;
  return true;
}

class Harness {
 public:
  Harness() { boot(); }

  void run(const uint8_t* data, size_t size);

  // The machine's own leak check; a leak stops the run.
  void shut_down() {
    if (!machine_) return;
    const auto leaks = machine_->shutdown();
    if (!leaks.empty()) {
      std::fprintf(stderr, "pool leaked at machine shutdown:\n%s", sim::describe(leaks).c_str());
      std::abort();
    }
    machine_.reset();
  }

 private:
  void boot() {
    inputs_ = 0;
    sim::MachineOptions options;
    machine_ = std::make_unique<sim::Machine>(options);
    // Small blocks share slabs (redzones checked at free, quarantined): a page and a guard page
    // per block cost two page-table changes per free, most of the run's time.
    machine_->kernel().pool().set_guarded_limit(0);
    const std::u16string hardware_id(orvane::kHardwareId,
                                     orvane::kHardwareId + sizeof(orvane::kHardwareId) - 1);
    if (!NT_SUCCESS(machine_->kernel().pnp().install_driver(
            kova::kServiceName, OrvaneFirewireDriverEntry, {hardware_id})))
      std::abort();
    machine_->settle();
    // One plain device first: what the driver keeps once it has seen a device is not a leak.
    const uint8_t plain[] = {0};
    warming_ = true;
    run(plain, sizeof plain);
    warming_ = false;
    empty_ = machine_->kernel().pool().usage_by_tag();
    threads_at_boot_ = empty_["Thre"].blocks;
  }

  PDRIVER_OBJECT driver() { return machine_->kernel().io().find_driver(kova::kServiceName); }

  // Runs machine time in steps until the driver has no pass or teardown pending (or the bound).
  bool until_quiet(int most_steps = kMostSteps) {
    for (int step = 0; step < most_steps; ++step) {
      machine_->run_for(kStep);
      if (!orvane::snapshot_bus(driver()).busy) return true;
    }
    return false;
  }

  void check_pool() {
    if (warming_) return;
    const Usage now = machine_->kernel().pool().usage_by_tag();
    // The kernel adds workers to a busy work queue and keeps them: more thread objects than
    // before, up to its bound, are the machine's own (a driver's thread would show at shutdown).
    const auto t = now.find("Thre");
    if (const auto e = empty_.find("Thre"); t != now.end() && e != empty_.end()) {
      if (t->second.blocks > e->second.blocks &&
          t->second.blocks <= threads_at_boot_ + kKernelWorkersAdded)
        e->second = t->second;
    }
    if (same(now, empty_)) return;
    std::fprintf(stderr, "pool blocks left behind by the input (tag: empty bus -> now):\n");
    for (const auto& [tag, usage] : now) {
      const auto it = empty_.find(tag);
      const size_t before = it == empty_.end() ? 0 : it->second.blocks;
      const size_t bytes_before = it == empty_.end() ? 0 : it->second.bytes;
      if (before != usage.blocks || bytes_before != usage.bytes)
        std::fprintf(stderr, "  '%s': %zu -> %zu blocks, %zu -> %zu bytes\n", tag.c_str(), before,
                     usage.blocks, bytes_before, usage.bytes);
    }
    for (const auto& [tag, usage] : empty_)
      if (!now.count(tag))
        std::fprintf(stderr, "  '%s': %zu -> 0 blocks\n", tag.c_str(), usage.blocks);
    std::abort();
  }

  std::unique_ptr<sim::Machine> machine_;
  Usage empty_;
  int inputs_ = 0;
  bool warming_ = false;
  size_t threads_at_boot_ = 0;
};

void Harness::run(const uint8_t* data, size_t size) {
  if (!warming_ && inputs_ == kInputsPerMachine) {
    shut_down();
    boot();
  }
  ++inputs_;
  sim::Machine& machine = *machine_;
  Reader in{data, size};
  const auto& presets = sim::kova_preset_names();
  const uint8_t flags = in.byte();
  sim::KovaModel model = *sim::kova_preset(presets[(flags & 3) % presets.size()]);
  if (std::string v = in.text(); !v.empty()) model.identity.vendor_name = v;
  if (std::string m = in.text(); !m.empty()) model.identity.model_name = m;

  sim::KovaDeviceOptions options;
  if (!(flags & 0x40)) options.clock_accept_delay_100ns = sim::kTypicalClockAcceptDelay100ns;
  options.log_capacity = 0;
  auto device = std::make_unique<sim::KovaDevice>(std::move(model), options);
  device->set_scheduler(&machine.scheduler());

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

  std::unique_ptr<sim::KovaDevice> neighbour;
  if (flags & 4) {
    // Another serial each time would give the registry a new device key per input.
    sim::KovaModel other = *sim::kova_preset(presets[(flags >> 3 & 3) % presets.size()], 1);
    sim::KovaDeviceOptions calm;
    calm.clock_accept_delay_100ns = sim::kTypicalClockAcceptDelay100ns;
    calm.log_capacity = 0;
    neighbour = std::make_unique<sim::KovaDevice>(std::move(other), calm);
    neighbour->set_scheduler(&machine.scheduler());
    if (!machine.bus().add(*neighbour)) std::abort();
  }
  if (!machine.bus().add(*device)) std::abort();
  machine.settle();
  until_quiet();  // discovery and the first pass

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
  if (!later.empty()) {
    machine.settle();
    machine.run_for(milliseconds(100));  // the notifications and the pass they queue
    until_quiet();
  }

  // Removal, then the driver's teardown with nothing on the bus.
  if (flags & 0x20) {
    machine.remove_device(*device);
    if (neighbour) machine.remove_device(*neighbour);
    machine.bus_reset();
  } else {
    if (neighbour) machine.bus().unplug(*neighbour);
    machine.bus().unplug(*device);
  }
  machine.settle();
  // With nothing on the bus the driver's teardown ends; a driver still busy long after is stuck.
  if (!until_quiet(kMostStepsEmpty)) {
    std::fprintf(stderr, "the driver is still busy %d s after the last device left\n",
                 int(kMostStepsEmpty * kStep / milliseconds(1000)));
    std::abort();
  }
  // The device's timed behaviour (a clock acceptance, a posted notification) is due by now.
  machine.run_for(milliseconds(100));
  check_pool();
}

Harness* harness = nullptr;

void shut_down_at_exit() {
  if (harness != nullptr) harness->shut_down();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  harness = new Harness();
  std::atexit(shut_down_at_exit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  harness->run(data, size);
  return 0;
}
