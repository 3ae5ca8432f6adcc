// Vorn on a simulated machine: boots it in real time, runs the panel as its user process "Vorn"
// and fails when the machine finds anything left over afterwards.
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string_view>

#include "host_machine.h"
#include "host_options.h"
#include "kernel/emu/Dispatcher.h"
#include "message_pump.h"
#include "scenario_player.h"
#include "vorn_entry.h"
#include "win32/emu/Environment.h"

int main(int argc, char** argv) {
  std::string error;
  bool help = false;
  auto options = vorn_host::parse_host_options(argc, argv, &error, &help);
  if (help) {
    std::cout << vorn_host::host_usage() << kovasim::usage();
    return 0;
  }
  if (!options) {
    std::cerr << "Vorn: " << error << "\n" << vorn_host::host_usage();
    return 2;
  }
  vorn::run_options() = options->run;
  const auto started = std::chrono::steady_clock::now();
  const auto seconds_since_start = [started] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };

  std::optional<vorn_host::HostMachine> host;
  try {
    host.emplace(options->machine);
  } catch (const std::exception& e) {
    std::cerr << "Vorn: " << e.what() << std::endl;
    return 2;
  }
  if (const std::string& refused = host->machine().kernel().dispatcher().host_priorities_refused();
      !refused.empty())
    std::cerr << "Vorn: real-time scheduling not available: " << refused << std::endl;
  // The library's debug output joins the panel's standard output, in order.
  win32::Environment::of(host->machine().kernel()).set_debug_sink([](std::string_view text) {
    std::cout << text << std::flush;
  });
  // kovasim's timed events are played while the panel runs.
  std::optional<vorn_host::ScenarioPlayer> scenario;
  scenario.emplace(host->machine(), options->machine, host->machine().now());
  int status = 0;
  {
    kern::ProcessScope acting(host->process());
    vorn_host::MessagePump pump(host->machine().kernel());
    char* panel_argv[] = {argv[0], nullptr};
    int panel_argc = 1;
    status = vorn_entry(panel_argc, panel_argv);
  }
  const double frame_closed = seconds_since_start();
  const std::string failed = scenario->stop();
  if (!failed.empty()) std::cerr << "Vorn: timed setters that failed:\n" << failed;
  scenario.reset();
  win32::Environment::of(host->machine().kernel()).set_debug_sink({});
  const std::string left = host->shutdown();
  if (options->run.report)
    std::printf("Frame closed: %.3f s after start\nProcess ends: %.3f s after start\n",
                frame_closed, seconds_since_start());
  if (!left.empty()) {
    std::cerr << "Vorn: left over at shutdown:\n" << left;
    return 1;
  }
  return status;
}
