// OrvaneFirewireAsio as a host application loads it (dlopen, the class object, an instance), on a
// simulated machine whose devices stream through the real OrvaneFirewire.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "asiohost/AsioHost.h"
#include "kernel/emu/Io.h"
#include "kernel/emu/Pnp.h"
#include "kernel/emu/Registry.h"
#include "kova/control_codes.h"
#include "kova/interface.h"
#include "kova/records.h"
#include "orvane/Inspect.h"
#include "orvane/OrvaneFirewire.h"
#include "sim/Machine.h"
#include "win32/windows.h"

namespace {

using asiohost::Host;
using asiohost::Module;

// Each machine gets its devices by name and the typical delay before a device accepts a clock.
sim::MachineOptions machine_options(std::vector<std::string> devices) {
  sim::MachineOptions options;
  options.devices = std::move(devices);
  options.device_options.clock_accept_delay_100ns = sim::kTypicalClockAcceptDelay100ns;
  return options;
}

class AsioHostTest : public ::testing::Test {
 protected:
  // By default two devices are present; AsioHostWithoutDevicesTest passes an empty list to get a
  // machine with none.
  explicit AsioHostTest(std::vector<std::string> devices = {"tamberlo", "quel"})
      : machine(machine_options(std::move(devices))) {
    // The threadsafe style runs each death test in a fresh execution of the binary instead of a
    // plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // `sizeof - 1` leaves the array's terminator out of the id string.
    const std::u16string id(orvane::kHardwareId,
                            orvane::kHardwareId + sizeof(orvane::kHardwareId) - 1);
    EXPECT_EQ(
        machine.kernel().pnp().install_driver(kova::kServiceName, OrvaneFirewireDriverEntry, {id}),
        STATUS_SUCCESS);
    // Streams are settled before the module loads, so every test starts on a bus with running
    // streams.
    streams_settle();
    // From here on, calls act inside `process`, including loading the module.
    acting.emplace(process);
    module = std::make_unique<Module>(ORVANE_ASIO_MODULE);
  }
  // The teardown runs in reverse order: the module is unloaded and the scope left before the
  // process is destroyed, and shutdown then reports anything still held.
  ~AsioHostTest() override {
    module.reset();
    acting.reset();
    machine.kernel().destroy_process(process);
    const auto leaks = machine.shutdown();
    EXPECT_TRUE(leaks.empty()) << sim::describe(leaks);
  }

  // Until no rebuild is pending and every stream runs (talk streams wait for the master's
  // timing), at most 10 s of machine time.
  void streams_settle() {
    // 100 steps of 100 ms gives 10 s of machine time. If the streams never settle, the loop
    // returns anyway and the test's own checks fail later.
    for (int step = 0; step < 100; ++step) {
      machine.settle();
      const orvane::BusSnapshot bus = bus_state();
      // A bus with no streams counts as not started.
      bool started = !bus.streams.empty();
      for (const auto& stream : bus.streams) started = started && stream.started;
      if (!bus.busy && started) return;
      machine.run_for(std::chrono::milliseconds(100));
    }
  }
  orvane::BusSnapshot bus_state() {
    return orvane::snapshot_bus(machine.kernel().io().find_driver(kova::kServiceName));
  }
  // BUS_CLIENTS as a user client reads it.
  BUS_CLIENTS clients() {
    // A separate handle is opened and closed on each call, so reading the counts never leaves a
    // client or a handle behind.
    HANDLE handle = CreateFileA(kova::kUserControlDevice, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    BUS_CLIENTS record{};
    DWORD bytes = 0;
    EXPECT_TRUE(DeviceIoControl(handle, kova::kIoctlBusClientsGet, &record, sizeof record, &record,
                                sizeof record, &bytes, nullptr));
    CloseHandle(handle);
    return record;
  }
  void run_ms(int64_t ms) { machine.run_for(std::chrono::milliseconds(ms)); }
  // Every device plays back what it receives.
  void loop_back() {
    for (const auto& device : machine.devices()) {
      sim::KovaIsochOptions options = device->isoch().options();
      options.loopback = true;
      device->isoch().set_options(options);
    }
  }
  // Tests compare this count before and after what they do, never as an absolute number.
  uint32_t acks_missed() { return bus_state().counters[4]; }

  sim::Machine machine;
  // Declared after `machine`, so the process is created on an already-built machine.
  kern::Process& process = machine.create_process("asio host");
  std::optional<kern::ProcessScope> acting;
  std::unique_ptr<Module> module;
};

TEST_F(AsioHostTest, AHostLoadsTheDriverQueriesItMakesBuffersAndLeavesNothing) {
  ASSERT_TRUE(module->loaded()) << module->error();
  const BUS_CLIENTS before = clients();
  // Taken before the host exists, so that at the end no handle of the session may remain.
  const size_t handles = process.handle_count();
  const orvane::BusSnapshot bus = bus_state();
  {
    Host host(*module);
    ASSERT_NE(host.driver(), nullptr);
    ASSERT_TRUE(host.init()) << host.error_message();
    IASIO& driver = *host.driver();
    // Each initialized host that locks counts as one ASIO client.
    EXPECT_EQ(clients().asio_clients, before.asio_clients + 1);
    char name[kAsioNameBytes];
    driver.getDriverName(name);
    EXPECT_STREQ(name, "ASIO Orvane Firewire");
    EXPECT_EQ(uint32_t(driver.getDriverVersion()), 0x23330D1Bu);

    int32_t inputs = 0, outputs = 0;
    ASSERT_EQ(driver.getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(size_t(inputs), bus.inputs.size());
    EXPECT_EQ(size_t(outputs), bus.outputs.size());
    ASSERT_GT(inputs, 0);
    ASSERT_GT(outputs, 0);
    for (int32_t side = 0; side < 2; ++side) {
      const auto& names = side ? bus.inputs : bus.outputs;
      for (int32_t channel = 0; channel < (side ? inputs : outputs); ++channel) {
        // The unknown fields start at -1, so the checks below prove that the driver filled them.
        ASIOChannelInfo info{channel, side, -1, -1, -1, {}};
        ASSERT_EQ(driver.getChannelInfo(&info), ASE_OK);
        EXPECT_EQ(info.type, ASIOSTInt32LSB);
        EXPECT_EQ(info.isActive, ASIOFalse);
        // The expected name is cut to 31 characters to match the name field.
        EXPECT_EQ(std::string(info.name), names[size_t(channel)].substr(0, 31)) << channel;
      }
    }
    // A channel number equal to `inputs` is one past the last input.
    ASIOChannelInfo past{inputs, ASIOTrue, -1, -1, -1, {}};
    EXPECT_EQ(driver.getChannelInfo(&past), ASE_InvalidParameter);

    asiohost::BufferSizes sizes;
    ASSERT_EQ(driver.getBufferSize(&sizes.min, &sizes.max, &sizes.preferred, &sizes.granularity),
              ASE_OK);
    EXPECT_GT(sizes.preferred, 0);
    EXPECT_LE(sizes.min, sizes.preferred);
    EXPECT_GE(sizes.max, sizes.preferred);
    EXPECT_EQ(driver.canSampleRate(12345.0), ASE_NoClock);
    ASIOSampleRate rate = 0;
    EXPECT_EQ(driver.getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, double(bus.rate_hz));
    ASIOClockSource clock{};
    // `count` of 1 offers room for a single clock source.
    int32_t count = 1;
    EXPECT_EQ(driver.getClockSources(&clock, &count), ASE_OK);
    EXPECT_STREQ(clock.name, "Firewire");

    ASSERT_EQ(host.create_buffers(), ASE_OK);
    EXPECT_EQ(host.frames(), sizes.preferred);
    for (const ASIOBufferInfo& info : host.buffers()) {
      ASSERT_NE(info.buffers[0], nullptr);
      // The halves are adjacent: the second starts frames × 4 bytes after the first, matching
      // 32-bit samples.
      EXPECT_EQ(static_cast<char*>(info.buffers[1]) - static_cast<char*>(info.buffers[0]),
                host.frames() * 4);
      ASIOChannelInfo channel{info.channelNum, info.isInput, -1, -1, -1, {}};
      driver.getChannelInfo(&channel);
      EXPECT_EQ(channel.isActive, ASIOTrue);
    }
    int32_t input_latency = 0, output_latency = 0;
    EXPECT_EQ(driver.getLatencies(&input_latency, &output_latency), ASE_OK);
    EXPECT_GT(input_latency, 0);
    // The output latency must cover more than one buffer.
    EXPECT_GT(output_latency, host.frames());
    EXPECT_EQ(host.dispose_buffers(), ASE_OK);
    EXPECT_TRUE(host.release());
  }
  // The session, its thread, its events and its handle are gone.
  EXPECT_EQ(clients().asio_clients, before.asio_clients);
  EXPECT_EQ(process.handle_count(), handles);
  // S_OK here shows that every instance and class object the host took has been released.
  EXPECT_EQ(module->can_unload_now(), S_OK);
}

TEST_F(AsioHostTest, FiveHostsRunAtOnceAndASixthInitSaysWhy) {
  const BUS_CLIENTS before = clients();
  const size_t handles = process.handle_count();
  const uint32_t missed = acks_missed();
  std::vector<std::unique_ptr<Host>> hosts;
  for (int n = 0; n < 5; ++n) {
    hosts.push_back(std::make_unique<Host>(*module));
    ASSERT_TRUE(hosts.back()->init()) << n << ": " << hosts.back()->error_message();
  }
  EXPECT_EQ(clients().asio_clients, before.asio_clients + 5);
  Host sixth(*module);
  EXPECT_FALSE(sixth.init());
  // The sixth host fails at init and reports the driver's error text.
  EXPECT_EQ(sixth.error_message(), "Cannot initialize ASIO Orvane Firewire. (Error code: 1f)\n");

  // With several locking clients the size is fixed and only the running rate is accepted.
  IASIO& first = *hosts[0]->driver();
  asiohost::BufferSizes sizes;
  first.getBufferSize(&sizes.min, &sizes.max, &sizes.preferred, &sizes.granularity);
  EXPECT_EQ(sizes.min, sizes.preferred);
  EXPECT_EQ(sizes.max, sizes.preferred);
  EXPECT_EQ(sizes.granularity, 0);
  const uint32_t rate = bus_state().rate_hz;
  // Picks whichever common rate is not the running one, so the refusal below is tested against a
  // real alternative.
  const double other = rate == 48000 ? 44100.0 : 48000.0;
  EXPECT_EQ(first.canSampleRate(double(rate)), ASE_OK);
  EXPECT_EQ(first.canSampleRate(other), ASE_NoClock);
  EXPECT_EQ(first.setSampleRate(other), ASE_NotPresent);

  for (auto& host : hosts) {
    ASSERT_EQ(host->create_buffers(), ASE_OK);
    ASSERT_EQ(host->start(), ASE_OK);
  }
  run_ms(500);
  for (auto& host : hosts) {
    EXPECT_EQ(host->stop(), ASE_OK);
    // For example, at 48000 Hz with 512 frames, 0.5 s gives about 46.9 switches; a margin of 2
    // allows for start and stop.
    EXPECT_NEAR(double(host->switches()), 0.5 * rate / host->frames(), 2.0);
    EXPECT_EQ(host->position_errors(), 0u);
  }
  // No host missed an acknowledgement while all five ran.
  EXPECT_EQ(acks_missed(), missed);
  sixth.release();
  hosts.clear();
  EXPECT_EQ(clients().asio_clients, before.asio_clients);
  EXPECT_EQ(process.handle_count(), handles);
  EXPECT_EQ(module->can_unload_now(), S_OK);
}

TEST_F(AsioHostTest, MalformedBufferRequestsLeaveTheBusAlone) {
  Host host(*module);
  ASSERT_TRUE(host.init()) << host.error_message();
  IASIO& driver = *host.driver();
  int32_t inputs = 0, outputs = 0;
  driver.getChannels(&inputs, &outputs);
  const std::u16string service =
      u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OrvaneFirewire";
  const auto stored = machine.kernel().registry().dword(service, u"Buffer Size In Samples");
  const uint32_t passes = bus_state().reconfigurations;
  ASIOCallbacks callbacks{};
  std::vector<ASIOBufferInfo> too_many;
  // inputs + 1 entries, with the channel wrapping through `i % inputs`. For example, with 6 inputs
  // the list is 0..5 and then 0 again.
  for (int32_t i = 0; i <= inputs; ++i) too_many.push_back({ASIOTrue, i % inputs, {}});
  struct Case {
    const char* what;
    std::vector<ASIOBufferInfo> list;
  };
  const Case cases[] = {
      {"input -1", {{ASIOTrue, -1, {}}}},
      {"output past the last", {{ASIOFalse, outputs, {}}}},
      {"duplicate", {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}, {ASIOTrue, 0, {}}}},
      {"more inputs than there are", too_many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ASIOBufferInfo> list = c.list;
    // Each list must be refused before the driver asks the bus for a 4096-frame size.
    EXPECT_EQ(driver.createBuffers(list.data(), int32_t(list.size()), 4096, &callbacks),
              ASE_InvalidParameter);
  }
  // Three seconds leave time for any rebuild or reset that was wrongly requested to show up.
  run_ms(3000);
  EXPECT_EQ(machine.kernel().registry().dword(service, u"Buffer Size In Samples"), stored);
  EXPECT_EQ(bus_state().reconfigurations, passes);
  EXPECT_TRUE(host.reset_times().empty());
}

TEST_F(AsioHostTest, ANoLockHostIsNotCounted) {
  const BUS_CLIENTS before = clients();
  asiohost::HostOptions options;
  options.no_lock = true;
  Host host(*module, options);
  ASSERT_TRUE(host.init()) << host.error_message();
  EXPECT_EQ(clients().asio_clients, before.asio_clients);
}

TEST_F(AsioHostTest, AnUnplugWhileRunningAsksTheHostToResetAndANewInstanceRunsOnWhatIsLeft) {
  auto host = std::make_unique<Host>(*module);
  ASSERT_TRUE(host->init()) << host->error_message();
  ASSERT_EQ(host->create_buffers(), ASE_OK);
  ASSERT_EQ(host->start(), ASE_OK);
  run_ms(100);
  // Machine time runs in 100 ns units, so the bounds below, 5'000'000 and 10'000'000, are 0.5 s
  // and 1 s.
  const int64_t unplugged = machine.now();
  machine.unplug(1);
  run_ms(2000);
  // Setting the size rebuilt the streams, which asked for a reset too; those after the unplug:
  std::vector<int64_t> resets;
  // Resets before the unplug come from setting the size and are left out.
  for (const int64_t at : host->reset_times())
    if (at > unplugged) resets.push_back(at - unplugged);
  ASSERT_GE(resets.size(), 1u);
  // Half a second after the driver saw the removal, which takes the bus reset and the stack's
  // own work after the unplug.
  EXPECT_GE(resets[0], 5'000'000);
  // The first reset after the unplug must arrive within one second of it.
  EXPECT_LE(resets[0], 10'000'000);
  // The channels are the session's: buffers for the ones gone are refused by the driver.
  EXPECT_EQ(host->stop(), ASE_OK);
  EXPECT_EQ(host->dispose_buffers(), ASE_OK);
  // The unplugged device's channels are still in the session, so new buffers are refused.
  EXPECT_EQ(host->create_buffers(), ASE_NotPresent);

  // The host answers as hosts do: a new instance, which sees what is left.
  streams_settle();
  host = std::make_unique<Host>(*module);
  ASSERT_TRUE(host->init()) << host->error_message();
  ASSERT_EQ(host->create_buffers(), ASE_OK);
  // One buffer per channel that remains on the bus.
  EXPECT_EQ(host->buffers().size(), bus_state().inputs.size() + bus_state().outputs.size());
  ASSERT_EQ(host->start(), ASE_OK);
  run_ms(200);
  EXPECT_GT(host->switches(), 5u);
  EXPECT_EQ(host->stop(), ASE_OK);
}

TEST_F(AsioHostTest, AHostThatReleasesTheDriverInsideItsResetRequestLeavesNothing) {
  const BUS_CLIENTS before = clients();
  const size_t handles = process.handle_count();
  {
    asiohost::HostOptions options;
    // The host releases the driver from inside its reset callback.
    options.release_on_reset = true;
    Host host(*module, options);
    ASSERT_TRUE(host.init()) << host.error_message();
    ASSERT_EQ(host.create_buffers(), ASE_OK);
    machine.unplug(1);
    run_ms(2000);
    EXPECT_TRUE(host.released_in_callback());
    // The host has already dropped its driver pointer by the time it is destroyed.
    EXPECT_EQ(host.driver(), nullptr);
  }
  // The bus rebuild caused by the unplug finishes before the counts are compared.
  streams_settle();
  EXPECT_EQ(clients().asio_clients, before.asio_clients);
  EXPECT_EQ(process.handle_count(), handles);
  EXPECT_EQ(module->can_unload_now(), S_OK);
}

TEST_F(AsioHostTest, ASessionStreamsThroughLoopedDevicesWithoutAMiss) {
  loop_back();
  const uint32_t rate = bus_state().rate_hz;
  // Covers both the plain switch callback and the time-info one.
  for (const bool time_info : {true, false}) {
    SCOPED_TRACE(time_info);
    asiohost::SessionOptions options;
    options.module_path = ORVANE_ASIO_MODULE;
    options.seconds = 2;
    options.host.time_info = time_info;
    const asiohost::Figures f = asiohost::run_session(machine, options);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.driver_name, "ASIO Orvane Firewire");
    EXPECT_GT(f.buffer_sizes.preferred, 0);
    EXPECT_NEAR(f.seconds, 2.0, 0.01);
    // The expected count is seconds × rate / preferred; for example, 2 s at 48000 Hz with 512
    // frames gives 187.5.
    EXPECT_NEAR(double(f.switches), f.seconds * rate / f.buffer_sizes.preferred, 2.0);
    EXPECT_EQ(f.missed, 0u);
    EXPECT_GT(f.frames_checked, uint64_t(rate));  // more than a second of samples came back
    EXPECT_EQ(f.loopback_errors, 0u);
    EXPECT_GT(f.input_latency, 0);
    EXPECT_GT(f.output_latency, f.buffer_sizes.preferred);
    EXPECT_NE(std::find(f.sample_rates.begin(), f.sample_rates.end(), double(rate)),
              f.sample_rates.end());
  }
}

TEST_F(AsioHostTest, HalvesAlternatePositionsGrowBySizeAndStopStopsTheSwitches) {
  Host host(*module);
  ASSERT_TRUE(host.init()) << host.error_message();
  ASSERT_EQ(host.create_buffers(), ASE_OK);
  const uint32_t missed = acks_missed();
  ASSERT_EQ(host.start(), ASE_OK);
  run_ms(1000);
  ASSERT_EQ(host.stop(), ASE_OK);
  const uint64_t switches = host.switches();
  // One switch per half buffer of frames at the rate.
  EXPECT_NEAR(double(switches), 1.0 * bus_state().rate_hz / host.frames(), 2.0);
  // No half is delivered twice in a row.
  EXPECT_EQ(host.repeated_halves(), 0u);
  EXPECT_EQ(host.position_errors(), 0u);
  // Positions start at 0 when the host starts and grow by `frames` per switch; for example, 93
  // switches of 512 give 47616.
  EXPECT_EQ(host.last_position(), switches * uint64_t(host.frames()));
  EXPECT_EQ(acks_missed(), missed);
  run_ms(100);
  // No switch arrives after stop.
  EXPECT_EQ(host.switches(), switches);
  // Stopped, then started again from position 0.
  ASSERT_EQ(host.start(), ASE_OK);
  run_ms(100);
  EXPECT_GT(host.switches(), switches);
  EXPECT_EQ(host.position_errors(), 0u);
  EXPECT_EQ(host.dispose_buffers(), ASE_OK);  // stops first
}

TEST_F(AsioHostTest, ASlowHostMissesSwitchesAndTheDriverCountsThem) {
  asiohost::HostOptions options;
  options.callback_ms = 25;  // longer than two periods of 512 frames at 48 kHz
  Host host(*module, options);
  ASSERT_TRUE(host.init()) << host.error_message();
  ASSERT_EQ(host.create_buffers(), ASE_OK);
  // Two periods must fit within the 25 ms callback, so each callback overruns; for example, 512 ×
  // 2 × 1000 / 48000 gives 21.
  ASSERT_LE(host.frames() * 2 * 1000 / int32_t(bus_state().rate_hz), 25);
  const uint32_t missed = acks_missed();
  ASSERT_EQ(host.start(), ASE_OK);
  run_ms(1000);
  ASSERT_EQ(host.stop(), ASE_OK);
  // The missed acknowledgements appear in the bus counter.
  EXPECT_GT(acks_missed(), missed);
  const double periods = 1.0 * bus_state().rate_hz / host.frames();
  // The slow callback handles fewer than 60 % of the periods, yet more than ten switches still get
  // through.
  EXPECT_LT(double(host.switches()), periods * 0.6);
  EXPECT_GT(host.switches(), 10u);
}

// Two identical machines, one session each: the same figures, to the frame.
TEST(AsioHostReplayTest, IdenticalRunsGiveIdenticalFigures) {
  std::vector<asiohost::Figures> runs;
  for (int run = 0; run < 2; ++run) {
    // Each run builds its own machine and installs the bus driver itself instead of using the
    // fixture.
    sim::Machine machine(machine_options({"tamberlo", "quel"}));
    const std::u16string id(orvane::kHardwareId,
                            orvane::kHardwareId + sizeof(orvane::kHardwareId) - 1);
    ASSERT_EQ(
        machine.kernel().pnp().install_driver(kova::kServiceName, OrvaneFirewireDriverEntry, {id}),
        STATUS_SUCCESS);
    machine.settle();
    machine.run_for(std::chrono::seconds(3));  // the streams start
    for (const auto& device : machine.devices()) {
      sim::KovaIsochOptions options = device->isoch().options();
      options.loopback = true;
      device->isoch().set_options(options);
    }
    asiohost::SessionOptions options;
    options.module_path = ORVANE_ASIO_MODULE;
    options.seconds = 1;
    runs.push_back(asiohost::run_session(machine, options));
    ASSERT_TRUE(runs.back().ok) << runs.back().error;
    const auto leaks = machine.shutdown();
    EXPECT_TRUE(leaks.empty()) << sim::describe(leaks);
  }
  const asiohost::Figures& a = runs[0];
  const asiohost::Figures& b = runs[1];
  EXPECT_GT(a.frames_checked, 0u);
  // Exact equality: with identical machines, the two runs must agree to the frame.
  EXPECT_EQ(a.seconds, b.seconds);
  EXPECT_EQ(a.switches, b.switches);
  EXPECT_EQ(a.missed, b.missed);
  EXPECT_EQ(a.frames_checked, b.frames_checked);
  EXPECT_EQ(a.loopback_errors, b.loopback_errors);
  EXPECT_EQ(std::pair(a.input_latency, a.output_latency),
            std::pair(b.input_latency, b.output_latency));
  EXPECT_EQ(a.sample_rates, b.sample_rates);
}

class AsioHostWithoutDevicesTest : public AsioHostTest {
 protected:
  // Builds the fixture with no devices, so the control device never appears.
  AsioHostWithoutDevicesTest() : AsioHostTest({}) {}
};

TEST_F(AsioHostWithoutDevicesTest, InitFailsWithoutTheControlDeviceAndHoldsNothing) {
  const size_t handles = process.handle_count();
  {
    Host host(*module);
    EXPECT_FALSE(host.init());
    EXPECT_EQ(host.error_message(), "Cannot open ASIO Orvane Firewire. (Error code:2)\n");
  }
  // A failed init leaves no handle in the process.
  EXPECT_EQ(process.handle_count(), handles);
  EXPECT_EQ(module->can_unload_now(), S_OK);
}

}  // namespace
