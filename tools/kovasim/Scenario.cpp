#include "Scenario.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "Options.h"
#include "sim/Machine.h"

namespace kovasim {

namespace {

struct Event {
  double at;  // seconds after boot
  std::function<void(sim::Machine&)> run;
};

void run_until(sim::Machine& machine, int64_t boot, double seconds) {
  const int64_t target = boot + int64_t(seconds * 1e7);
  const int64_t now = machine.now();
  if (target > now) machine.run_for(std::chrono::nanoseconds((target - now) * 100));
}

}  // namespace

void run_scenario(sim::Machine& machine, const Options& options) {
  std::vector<Event> events;
  for (double at : options.bus_resets)
    events.push_back({at, [](sim::Machine& m) { m.bus_reset(); }});
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.at < b.at; });
  const int64_t boot = machine.now();
  for (const Event& e : events) {
    if (e.at > options.seconds) break;
    run_until(machine, boot, e.at);
    e.run(machine);
  }
  run_until(machine, boot, options.seconds);
}

}  // namespace kovasim
