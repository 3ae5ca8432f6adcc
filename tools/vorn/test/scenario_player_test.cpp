// kovasim's timed events on the panel's real-time machine, without the panel: played at their
// times from a thread of the machine, and stopped at once when the panel ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "host_machine.h"
#include "host_options.h"
#include "kernel/emu/Io.h"
#include "kernel/emu/Pnp.h"
#include "kova/interface.h"
#include "ks/types.h"
#include "orvane/Inspect.h"
#include "scenario_player.h"
#include "sim/Machine.h"

namespace {

// `arguments` as the command line gives them, the program's name first.
template <size_t N>
vorn_host::HostOptions parse(const char* const (&arguments)[N]) {
  std::string error;
  bool help = false;
  auto options =
      vorn_host::parse_host_options(int(N), const_cast<char**>(arguments), &error, &help);
  EXPECT_TRUE(options) << error;
  return options.value_or(vorn_host::HostOptions{});
}

// The GUIDs of the devices the driver holds, as a user process reads them.
std::vector<uint64_t> driver_devices(kovasim::UserClient& reader) {
  reader.read_records();
  std::vector<uint64_t> out;
  if (const auto& state = reader.report().bus_state)
    for (uint32_t i = 0; i < std::min(state->device_count, kVESK_KOVA_DEVICES); ++i)
      out.push_back(state->devices[i].guid64);
  return out;
}

bool wait_for(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(ScenarioPlayer, PlaysPlugAndUnplugAtTheirTimesAndReportsARefusedSetter) {
  const char* const command[] = {"Vorn",     "--devices", "1",        "--plug", "quel@0.2",
                                 "--unplug", "0@2",       "--master", "3@0.3"};
  const auto options = parse(command);
  vorn_host::HostMachine host(options.machine);
  sim::Machine& machine = host.machine();
  const uint64_t boot_device = machine.devices()[0]->guid();
  kovasim::UserClient reader(machine);
  ASSERT_TRUE(wait_for([&] { return reader.try_open(); }));
  {
    vorn_host::ScenarioPlayer player(machine, options.machine, machine.now());
    // Plugged at 0.2 s, the device of the boot (slot 0) unplugged at 2 s: one other is left.
    EXPECT_TRUE(wait_for([&] {
      const auto held = driver_devices(reader);
      return held.size() == 1 && held[0] != boot_device;
    }));
    // No device in slot 3 (or the other process not yet open): refused, and said so.
    EXPECT_EQ(player.stop().rfind("--master 3@0.3: error ", 0), 0u);
  }
  reader.close();
  EXPECT_EQ(host.shutdown(), "");
}

TEST(ScenarioPlayer, AStopDropsTheEventsNotYetDueAndClosesTheOtherProcess) {
  const char* const command[] = {"Vorn", "--devices", "1", "--plug", "quel@60", "--rate", "4@60"};
  const auto options = parse(command);
  vorn_host::HostMachine host(options.machine);
  sim::Machine& machine = host.machine();
  const auto started = std::chrono::steady_clock::now();
  {
    vorn_host::ScenarioPlayer player(machine, options.machine, machine.now());
    EXPECT_EQ(player.stop(), "");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(machine.devices().size(), 1u);
  EXPECT_EQ(host.shutdown(), "");
}

}  // namespace

namespace {

size_t render_filters(sim::Machine& machine) {
  return machine.kernel().pnp().interfaces(&KSCATEGORY_RENDER, false).size();
}

}  // namespace

// With kovasim's --class-drivers the audio child gets its driver, so the channel dialog finds the
// sound device; without it the bus driver runs alone.
TEST(HostMachine, TheClassDriversRunOnlyWhenAsked) {
  {
    vorn_host::HostMachine host(parse({"Vorn", "--devices", "1", "--class-drivers"}).machine);
    EXPECT_TRUE(wait_for([&] { return render_filters(host.machine()) == 1; }));
    EXPECT_EQ(host.shutdown(), "");
  }
  vorn_host::HostMachine host(parse({"Vorn", "--devices", "1"}).machine);
  host.machine().settle();
  EXPECT_EQ(render_filters(host.machine()), 0u);
  EXPECT_EQ(host.shutdown(), "");
}
