#include "Scenario.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

#include "Options.h"
#include "Progress.h"
#include "Timeline.h"
#include "HostSession.h"
#include "LibraryClient.h"
#include "AppSession.h"
#include "UserClient.h"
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

}  // namespace

void run_scenario(sim::Machine& machine, const Options& options, UserClient& user,
                  HostSession* asio, AppSession* app, const LibraryClient* library) {
  // The driver gave the devices their slots when they arrived; streaming starts later.
  apply_crystals(machine, options);
  Timeline events;
  const int64_t boot = machine.now();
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
  const bool looping = asio != nullptr || app != nullptr;
  if (looping)
    for (const auto& device : machine.devices()) loop_back(*device);
  if (asio != nullptr) events.add(options.asio_at.value_or(0.0), asio_start);
  // Once a second of the run, for whoever watches a long one.
  std::function<void(sim::Machine&)> progress = [&](sim::Machine& m) {
    const double at = double(m.now() - boot) / 1e7;
    print_progress(at, asio, app);
    events.add(at + 1.0, progress);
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
  const auto elapsed = [&] { return double(machine.now() - boot) / 1e7; };
  const auto finished = [&] {
    return !options.seconds_given && elapsed() >= shortest && measured(asio) && measured(app) &&
           (library == nullptr || library->requests_done());
  };
  const auto run_to = [&](double at) {
    if (options.seconds_given) return run_until(machine, boot, at, app);
    // Counted apart from the clock, whose 100 ns ticks round the seconds.
    for (double reached = elapsed(); reached < at && !finished();) {
      reached = std::min(at, reached + 0.1);
      run_until(machine, boot, reached, app);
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
