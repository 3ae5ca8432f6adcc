#include "Scenario.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "Options.h"
#include "HostSession.h"
#include "AppSession.h"
#include "UserClient.h"
#include "kernel/emu/Io.h"
#include "kernel/emu/Pnp.h"
#include "kova/interface.h"
#include "orvane/Inspect.h"
#include "sim/Machine.h"

namespace kovasim {

namespace {

void run_until(sim::Machine& machine, int64_t boot, double seconds) {
  const int64_t target = boot + int64_t(seconds * 1e7);
  const int64_t now = machine.now();
  if (target > now) machine.run_for(std::chrono::nanoseconds((target - now) * 100));
}

// The same while an application runs: its steps move the clock once it runs; until then it
// tries to start every 100 ms.
void run_until(sim::Machine& machine, int64_t boot, double seconds, AppSession* app) {
  if (app == nullptr) return run_until(machine, boot, seconds);
  const int64_t target = boot + int64_t(seconds * 1e7);
  int still = 0;  // steps that did not move the clock (requests failing at once)
  while (machine.now() < target) {
    if (app->running() || app->try_start()) {
      const int64_t before = machine.now();
      app->step();
      if (machine.now() != before || ++still <= app->quiet_steps()) continue;
      still = 0;
      machine.run_for(std::chrono::milliseconds(10));
      continue;
    }
    const int64_t step = std::min<int64_t>(target - machine.now(), 1'000'000);
    machine.run_for(std::chrono::nanoseconds(step * 100));
  }
}

// The simulated device in the driver's slot `slot`.
sim::KovaDevice* device_in_slot(sim::Machine& machine, uint32_t slot) {
  for (const auto& d :
       orvane::snapshot_devices(machine.kernel().io().find_driver(kova::kServiceName)))
    if (d.slot == slot)
      for (const auto& device : machine.devices())
        if (device->guid() == d.guid) return device.get();
  return nullptr;
}

void loop_back(sim::KovaDevice& device) {
  sim::KovaIsochOptions o = device.isoch().options();
  o.loopback = true;
  device.isoch().set_options(o);
}

}  // namespace

void run_scenario(sim::Machine& machine, const Options& options, UserClient& user,
                  HostSession* asio, AppSession* app) {
  // The driver gave the devices their slots when they arrived; streaming starts later.
  for (const auto& crystal : options.crystals) {
    if (auto* d = device_in_slot(machine, uint32_t(crystal.device))) {
      sim::KovaIsochOptions o = d->isoch().options();
      o.clock_ppm = crystal.ppm;
      d->isoch().set_options(o);
    }
  }
  // Seconds after boot -> what happens then; events of one time run in the order they were added.
  std::multimap<double, std::function<void(sim::Machine&)>> events;
  const int64_t boot = machine.now();
  // The user process opens the control device first, and while the driver answers busy tries
  // again every 100 ms, as the device-access library does.
  std::function<void(sim::Machine&)> open = [&](sim::Machine& m) {
    if (!user.try_open()) events.emplace(double(m.now() - boot) / 1e7 + 0.1, open);
  };
  events.emplace(0.0, open);
  // The ASIO host likewise, every 100 ms for the whole run: until it runs (the driver is not
  // streaming yet, or the size of its buffers rebuilds the streams), and then to answer the
  // driver's reset requests as a host does, from its own thread.
  std::function<void(sim::Machine&)> asio_start = [&](sim::Machine& m) {
    if (asio->try_start() != HostSession::Progress::kFailed)
      events.emplace(double(m.now() - boot) / 1e7 + 0.1, asio_start);
  };
  // Devices loop their inputs back for the ASIO host and the applications, those plugged in
  // later too.
  const bool looping = asio != nullptr || app != nullptr;
  if (looping)
    for (const auto& device : machine.devices()) loop_back(*device);
  if (asio != nullptr) events.emplace(0.0, asio_start);
  for (double at : options.bus_resets) events.emplace(at, [](sim::Machine& m) { m.bus_reset(); });
  // The device each --unplug took out of a slot, for a --replug of that slot.
  std::map<uint32_t, sim::KovaDevice*> unplugged;
  for (const auto& t : options.unplugs) {
    const uint32_t slot = uint32_t(std::stoul(t.what));
    events.emplace(t.at, [slot, &unplugged](sim::Machine& m) {
      if (auto* d = device_in_slot(m, slot)) {
        m.unplug(*d);
        unplugged[slot] = d;
      }
    });
  }
  for (const auto& t : options.replugs) {
    const uint32_t slot = uint32_t(std::stoul(t.what));
    events.emplace(t.at, [slot, &unplugged, looping](sim::Machine& m) {
      const auto found = unplugged.find(slot);
      if (found == unplugged.end()) return;
      sim::KovaDevice* device = found->second;
      unplugged.erase(found);
      if (m.replug(*device) && looping) loop_back(*device);
    });
  }
  for (const auto& t : options.removes) {
    const uint32_t slot = uint32_t(std::stoul(t.what));
    events.emplace(t.at, [slot](sim::Machine& m) {
      for (const auto& d :
           orvane::snapshot_devices(m.kernel().io().find_driver(kova::kServiceName)))
        if (d.slot == slot) m.kernel().pnp().request_removal(d.pdo);
    });
  }
  for (const auto& t : options.plugs) {
    const std::string model = t.what;
    events.emplace(t.at, [model, looping](sim::Machine& m) {
      sim::KovaDevice* device = m.add_device(model);
      if (device != nullptr && looping) loop_back(*device);
    });
  }
  for (const auto& stall : options.stalls) {
    const uint32_t slot = uint32_t(stall.device);
    const uint64_t cycles = uint64_t(stall.seconds * 8000 + 0.5);
    events.emplace(stall.at, [slot, cycles](sim::Machine& m) {
      if (auto* d = device_in_slot(m, slot)) d->isoch().stop_transmitting(cycles);
    });
  }
  for (const auto& setter : options.setters)
    events.emplace(setter.at, [&user, &setter](sim::Machine&) { user.send(setter); });
  while (!events.empty() && events.begin()->first <= options.seconds) {
    run_until(machine, boot, events.begin()->first, app);
    const auto run = std::move(events.begin()->second);
    events.erase(events.begin());
    run(machine);
  }
  run_until(machine, boot, options.seconds, app);
}

void let_driver_finish(sim::Machine& machine) {
  PDRIVER_OBJECT driver = machine.kernel().io().find_driver(kova::kServiceName);
  for (int step = 0; step < 100; ++step) {
    machine.settle();
    const orvane::BusSnapshot bus = orvane::snapshot_bus(driver);
    const bool streams_started = std::all_of(bus.streams.begin(), bus.streams.end(),
                                             [](const auto& stream) { return stream.started; });
    if (!bus.busy && streams_started) return;
    machine.run_for(std::chrono::milliseconds(100));
  }
}

}  // namespace kovasim
