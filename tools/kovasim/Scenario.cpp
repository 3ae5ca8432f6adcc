#include "Scenario.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include "Options.h"
#include "Progress.h"
#include "Timeline.h"
#include "HostSession.h"
#include "LibraryClient.h"
#include "AppSession.h"
#include "UserClient.h"
#include "kernel/emu/Dispatcher.h"
#include "kernel/emu/Io.h"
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

// An application may start once every application before it that must end first has stopped
// for good.
bool may_start(const std::vector<AppSession*>& apps, size_t index) {
  for (size_t i = 0; i < index; ++i)
    if (apps[i]->ends_before_the_next() && !apps[i]->gave_up()) return false;
  return true;
}

// The same while applications run: their steps move the clock once one runs; one that is not
// running tries to start every 100 ms. A round gives each running application one step.
void run_until(sim::Machine& machine, int64_t boot, double seconds,
               const std::vector<AppSession*>& apps) {
  if (apps.empty()) return run_until(machine, boot, seconds);
  constexpr int64_t kRetry = 1'000'000;  // 100 ns units
  constexpr uint32_t kAloneWaitMs = 10;
  const int64_t target = boot + int64_t(seconds * 1e7);
  std::vector<int64_t> retry_at(apps.size(), machine.now());
  int still = 0;  // rounds that did not move the clock (requests failing at once)
  while (machine.now() < target) {
    const int64_t before = machine.now();
    bool stepped = false;
    int quiet = 0;
    // An application alone may wait for its requests a while; several step a millisecond apart.
    const auto active = std::count_if(apps.begin(), apps.end(),
                                      [](const AppSession* app) { return !app->gave_up(); });
    for (AppSession* app : apps) app->set_wait_limit(active > 1 ? 1 : kAloneWaitMs);
    for (size_t i = 0; i < apps.size() && machine.now() < target; ++i) {
      AppSession* app = apps[i];
      if (!app->running()) {
        if (machine.now() < retry_at[i]) continue;
        if (!may_start(apps, i) || !app->try_start()) {
          retry_at[i] = machine.now() + kRetry;
          continue;
        }
      }
      app->step();
      stepped = true;
      quiet = std::max(quiet, app->quiet_steps());
    }
    if (stepped) {
      if (machine.now() != before || ++still <= quiet) continue;
      still = 0;
      machine.run_for(std::chrono::milliseconds(10));
      continue;
    }
    const int64_t next = std::min(target, *std::min_element(retry_at.begin(), retry_at.end()));
    const int64_t step = std::max<int64_t>(next - machine.now(), 1);
    machine.run_for(std::chrono::nanoseconds(step * 100));
  }
}

}  // namespace

void run_scenario(sim::Machine& machine, const Options& options, UserClient& user,
                  HostSession* asio, const std::vector<AppSession*>& apps,
                  const LibraryClient* library) {
  // The driver gave the devices their slots when they arrived; streaming starts later.
  apply_crystals(machine, options);
  Timeline events;
  const int64_t boot = machine.now();
  for (const Options::Hold& hold : options.holds)
    machine.kernel().dispatcher().hold(boot + int64_t(hold.at * 1e7 + 0.5),
                                       int64_t(hold.seconds * 1e7 + 0.5));
  // The user process opens the control device first, and while the driver answers busy tries
  // again every 100 ms, as the device-access library does.
  std::function<void(sim::Machine&)> open = [&](sim::Machine& m) {
    if (!user.try_open()) events.add(double(m.now() - boot) / 1e7 + 0.1, open);
  };
  events.add(0.0, open);
  // The ASIO host likewise, every 100 ms for the whole run: until it runs (the driver is not
  // streaming yet, or the size of its buffers rebuilds the streams), and then to answer the
  // driver's reset requests as a host does, from its own thread.
  std::function<void(sim::Machine&)> asio_start = [&](sim::Machine& m) {
    if (asio->try_start() != HostSession::Progress::kFailed)
      events.add(double(m.now() - boot) / 1e7 + 0.1, asio_start);
  };
  // Devices loop their inputs back for the ASIO host and the applications, those plugged in
  // later too.
  const bool looping = asio != nullptr || !apps.empty();
  if (looping)
    for (const auto& device : machine.devices()) loop_back(*device);
  if (asio != nullptr) events.add(options.asio_at.value_or(0.0), asio_start);
  // Once a second of the run, for whoever watches a long one.
  std::function<void(sim::Machine&)> progress = [&](sim::Machine& m) {
    const double at = double(m.now() - boot) / 1e7;
    print_progress(at, asio, apps);
    // On the whole seconds again after a line that came late (its thread was held up).
    events.add(std::floor(at + 1e-9) + 1.0, progress);
  };
  if (options.progress) events.add(1.0, progress);
  events.add_machine_events(options, looping);
  events.add_setters(options, user);
  // Without --seconds the run goes on past its default length and its last timed request until
  // every session has measured its span of data (or given up) and the library has made its
  // requests, in steps of a tenth of a second.
  const double last_request = last_timed_request(options);
  // A second after the last request shows what it did (an unplug is seen within half of one).
  const double shortest = std::max(options.seconds, last_request + 1);
  const double limit =
      options.seconds_given ? options.seconds : last_request + kLongestDefaultRun;
  const auto measured = [&](auto* session) {
    return session == nullptr || session->gave_up() ||
           session->measured_seconds() >= kDefaultMeasuredSeconds;
  };
  const auto all_measured = [&] {
    return std::all_of(apps.begin(), apps.end(), [&](AppSession* app) { return measured(app); });
  };
  const auto elapsed = [&] { return double(machine.now() - boot) / 1e7; };
  const auto finished = [&] {
    return !options.seconds_given && elapsed() >= shortest && measured(asio) && all_measured() &&
           (library == nullptr || library->requests_done());
  };
  const auto run_to = [&](double at) {
    if (options.seconds_given) return run_until(machine, boot, at, apps);
    // Counted apart from the clock, whose 100 ns ticks round the seconds.
    for (double reached = elapsed(); reached < at && !finished();) {
      reached = std::min(at, reached + 0.1);
      run_until(machine, boot, reached, apps);
    }
  };
  // The requests due at the last one's time are made too; retries after it are not waited for.
  const auto done = [&] {
    return finished() && (events.empty() || events.next_at() > last_request);
  };
  while (!events.empty() && events.next_at() <= limit && !done()) {
    run_to(events.next_at());
    if (done()) break;
    events.take_next()(machine);
  }
  run_to(limit);
}

std::string too_short(double ran_seconds, const std::string& before_what) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", ran_seconds);
  return std::string("the run ended ") + seconds + " s after boot, before " + before_what +
         " (the streams carry data some seconds after boot): run without --seconds, or longer";
}

void finish_open(sim::Machine& machine, UserClient& user) {
  for (int step = 0; step < 100 && !user.try_open(); ++step)
    machine.run_for(std::chrono::milliseconds(100));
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
