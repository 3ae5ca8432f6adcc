/*
 * Collects timed events as callables on the machine, keyed by seconds in a multimap so they come
 * out earliest first, with events of equal time in insertion order. Unplug events store the device
 * they took out in unplugged_, and replug events of the same slot take it back from there; because
 * the events capture `this`, the timeline cannot be copied. The free helpers find a simulated
 * device through the driver's slot, switch on loopback and set crystal errors.
 */
#include "Timeline.h"

#include <string>

#include "Options.h"
#include "UserClient.h"
#include "kernel/emu/Io.h"
#include "kernel/emu/Pnp.h"
#include "kova/interface.h"
#include "orvane/Inspect.h"
#include "sim/Machine.h"

namespace kovasim {

void Timeline::add(double at, Event event) { events_.emplace(at, std::move(event)); }

// The timeline must not be empty: the earliest event is moved out and its entry erased, so ties
// leave in the order they were added.
Timeline::Event Timeline::take_next() {
  Event next = std::move(events_.begin()->second);
  events_.erase(events_.begin());
  return next;
}

void Timeline::add_machine_events(const Options& options, bool looping) {
  for (double at : options.bus_resets) add(at, [](sim::Machine& m) { m.bus_reset(); });
  for (const auto& t : options.unplugs) {
    // std::stoul throws on text that is not a number. The slot is looked up only when the event
    // runs, so it names whichever device holds it at that time.
    const uint32_t slot = uint32_t(std::stoul(t.what));
    add(t.at, [this, slot](sim::Machine& m) {
      if (auto* d = device_in_slot(m, slot)) {
        m.unplug(*d);
        // An empty slot records nothing. A second unplug of the same slot overwrites the earlier
        // record.
        unplugged_[slot] = d;
      }
    });
  }
  for (const auto& t : options.replugs) {
    const uint32_t slot = uint32_t(std::stoul(t.what));
    add(t.at, [this, slot, looping](sim::Machine& m) {
      const auto found = unplugged_.find(slot);
      // A replug with no recorded unplug does nothing, and erasing the entry makes a second replug
      // of that slot do nothing too.
      if (found == unplugged_.end()) return;
      sim::KovaDevice* device = found->second;
      unplugged_.erase(found);
      if (m.replug(*device) && looping) loop_back(*device);
    });
  }
  for (const auto& t : options.removes) {
    const uint32_t slot = uint32_t(std::stoul(t.what));
    // Asks PnP to remove each driver device reported in the slot; the simulated device itself
    // stays plugged in.
    add(t.at, [slot](sim::Machine& m) {
      for (const auto& d :
           orvane::snapshot_devices(m.kernel().io().find_driver(kova::kServiceName)))
        if (d.slot == slot) m.kernel().pnp().request_removal(d.pdo);
    });
  }
  for (const auto& t : options.plugs) {
    const std::string model = t.what;
    add(t.at, [model, looping](sim::Machine& m) {
      sim::KovaDevice* device = m.add_device(model);
      if (device != nullptr && looping) loop_back(*device);
    });
  }
  for (const auto& stall : options.stalls) {
    const uint32_t slot = uint32_t(stall.device);
    // Seconds become bus cycles at 8000 per second, rounded to nearest: 0.25 s gives 2000.5,
    // truncated to 2000.
    const uint64_t cycles = uint64_t(stall.seconds * 8000 + 0.5);
    add(stall.at, [slot, cycles](sim::Machine& m) {
      if (auto* d = device_in_slot(m, slot)) d->isoch().stop_transmitting(cycles);
    });
  }
  for (size_t i = 0; i < options.packet_faults.size(); ++i) {
    const Options::PacketFault& fault = options.packet_faults[i];
    const uint32_t slot = uint32_t(fault.device);
    const uint64_t cycles = uint64_t(fault.seconds * 8000 + 0.5);
    // Percent becomes parts per million: 1.5 % gives 15000.5, truncated to 15000.
    const uint32_t per_million = uint32_t(fault.percent * 10'000 + 0.5);
    const sim::PacketFault kind = fault.kind == Options::PacketFault::Kind::kLose ? sim::PacketFault::kLose
                                  : fault.kind == Options::PacketFault::Kind::kLate
                                      ? sim::PacketFault::kLate
                                      : sim::PacketFault::kCorrupt;
    // Each option its own sequence, the same in every run.
    const uint64_t seed = uint64_t(i + 1) * 0x9E3779B97F4A7C15ull ^ slot;
    add(fault.at, [slot, kind, per_million, cycles, seed](sim::Machine& m) {
      if (auto* d = device_in_slot(m, slot))
        d->isoch().fault_packets(kind, per_million, cycles, seed);
    });
  }
}

void Timeline::add_setters(const Options& options, UserClient& user) {
  for (const auto& setter : options.setters)
    add(setter.at, [&user, &setter](sim::Machine&) { user.send(setter); });
}

sim::KovaDevice* device_in_slot(sim::Machine& machine, uint32_t slot) {
  // Matches the slot in the driver's device snapshot to a simulated device by guid. Null when no
  // driver device has the slot or no machine device has its guid.
  for (const auto& d :
       orvane::snapshot_devices(machine.kernel().io().find_driver(kova::kServiceName)))
    if (d.slot == slot)
      for (const auto& device : machine.devices())
        if (device->guid() == d.guid) return device.get();
  return nullptr;
}

void loop_back(sim::KovaDevice& device) {
  // Read, change one field and write back, so the other isochronous options are kept.
  sim::KovaIsochOptions o = device.isoch().options();
  o.loopback = true;
  device.isoch().set_options(o);
}

void apply_crystals(sim::Machine& machine, const Options& options) {
  for (const auto& crystal : options.crystals) {
    // Only devices in their slots at this call are set; a crystal naming an empty slot is skipped.
    if (auto* d = device_in_slot(machine, uint32_t(crystal.device))) {
      sim::KovaIsochOptions o = d->isoch().options();
      o.clock_ppm = crystal.ppm;
      d->isoch().set_options(o);
    }
  }
}

}  // namespace kovasim
