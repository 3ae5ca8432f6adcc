/*
 * Checks the simulated machine end to end: its virtual clock, the leak report and verifier stop at
 * shutdown, booting and hot-plugging bus devices within their limit, refusing an unknown model,
 * the scheduler's order, times and IRQL, per-device options, and a foreign host taking over a
 * device's owner.
 */
#include "sim/Machine.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "kernel/emu/Pnp.h"
#include "kernel/wdm.h"

namespace {

TEST(Machine, RunsOnItsOwnClockAndShutsDownClean) {
  sim::Machine machine;
  machine.run_for(std::chrono::seconds(3));
  // Machine time is in 100 ns units, so 3 s is 3 × 10'000'000.
  EXPECT_EQ(machine.now(), 30'000'000);
  EXPECT_TRUE(machine.shutdown().empty());
}

TEST(Machine, ShutdownReportsALeakedTaggedBlock) {
  sim::Machine machine;
  ASSERT_NE(ExAllocatePoolWithTag(NonPagedPool, 40, PoolTag("Leak")), nullptr);
  const auto leaks = machine.shutdown();
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_EQ(leaks[0].tag, "Leak");
  EXPECT_EQ(leaks[0].bytes, 40u);
}

// Counts the 1394 device nodes that are not Removed; each match adds a bool, so it adds 1.
size_t device_nodes(sim::Machine& machine) {
  size_t n = 0;
  for (const auto& node : machine.kernel().pnp().nodes())
    n += node.device_id.starts_with(u"1394\\") && node.state != kern::PnpState::Removed;
  return n;
}

TEST(Machine, BootsItsBusWithTheDevicesAskedFor) {
  sim::MachineOptions options;
  options.devices = {"tamberlo", "quel", "varnisk"};
  sim::Machine machine(options);
  EXPECT_EQ(machine.bus().topology().devices.size(), 3u);
  EXPECT_EQ(device_nodes(machine), 3u);
  EXPECT_EQ(machine.device(2).model().identity.model_name, "Varnisk");

  // Up to six devices; serials stay unique per model.
  EXPECT_EQ(machine.add_device("harpsichord"), nullptr);
  // With the three booted, three more make six, the limit, so the next one is refused, as is the
  // unknown model above.
  for (int i = 0; i < 3; ++i) ASSERT_NE(machine.add_device("tamberlo"), nullptr);
  EXPECT_EQ(machine.add_device("tamberlo"), nullptr);
  machine.settle();
  EXPECT_EQ(device_nodes(machine), 6u);
  // Devices 0 and 3 are both tamberlo, so their differing GUIDs show that serials stay unique per
  // model.
  EXPECT_NE(machine.device(0).guid(), machine.device(3).guid());

  machine.unplug(size_t(0));
  machine.settle();
  EXPECT_EQ(device_nodes(machine), 5u);
  const auto leaks = machine.shutdown();
  EXPECT_TRUE(leaks.empty()) << sim::describe(leaks);
}

TEST(MachineDeathTest, AnUnknownModelStopsTheBoot) {
  // The threadsafe style runs the dying statement in a freshly started copy of the test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  sim::MachineOptions options;
  options.devices = {"quel", "lute"};
  EXPECT_DEATH(sim::Machine machine(options), "cannot plug in a device of model 'lute'");
}

TEST(MachineScheduler, RunsTasksAtTheirMachineTimeAtDispatch) {
  sim::Machine machine;
  struct Ran {
    int id;
    int64_t time;
    KIRQL irql;
  };
  std::mutex lock;
  std::vector<Ran> ran;
  sim::Scheduler& scheduler = machine.scheduler();
  auto task = [&](int id) {
    return [&, id] {
      std::lock_guard guard(lock);
      ran.push_back({id, machine.now(), KeGetCurrentIrql()});
    };
  };
  scheduler.at(30'000, task(3));
  scheduler.at(10'000, task(1));
  scheduler.at(10'000, task(2));  // same time: in the order given
  // after() counts from now, which is 0 here, so task 4 runs at 20'000 and the task it adds runs
  // at 25'000, before task 3.
  scheduler.after(20'000, [&] {
    task(4)();
    scheduler.after(5'000, task(5));  // a task may schedule more
  });
  // The run lasts 100 ms, which is 1'000'000 units, so task 6 at 10'000'000 never becomes due.
  scheduler.at(machine.now() + 10'000'000, task(6));  // beyond the run
  machine.run_for(std::chrono::milliseconds(100));
  // Waits for a DPC that may still be running a task before the results are read.
  KeFlushQueuedDpcs();

  std::lock_guard guard(lock);
  const int64_t expected[][2] = {{1, 10'000}, {2, 10'000}, {4, 20'000}, {5, 25'000}, {3, 30'000}};
  ASSERT_EQ(ran.size(), std::size(expected));
  for (size_t i = 0; i < ran.size(); ++i) {
    EXPECT_EQ(ran[i].id, expected[i][0]);
    EXPECT_EQ(ran[i].time, expected[i][1]);
    EXPECT_EQ(ran[i].irql, DISPATCH_LEVEL);
  }
  EXPECT_EQ(machine.now(), 1'000'000);  // the clock jumped through them and stopped on time
  // Task 6 is dropped at shutdown, as is anything scheduled after it.
  EXPECT_TRUE(machine.shutdown().empty());
  // A stopped scheduler drops new tasks, so task 7 never runs.
  scheduler.after(0, task(7));
  EXPECT_EQ(ran.size(), std::size(expected));
}

TEST(Machine, DeviceKnobsAndAForeignHost) {
  sim::MachineOptions options;
  options.devices = {"quel"};
  options.device_options.clock_accept_delay_100ns = sim::kTypicalClockAcceptDelay100ns;
  sim::Machine machine(options);
  EXPECT_EQ(machine.device(0).options().clock_accept_delay_100ns,
            sim::kTypicalClockAcceptDelay100ns);
  sim::KovaDeviceOptions own;
  own.keep_owner_across_reset = true;
  // Options given with a device replace the machine's device options, so this device has no clock
  // delay.
  sim::KovaDevice* second = machine.add_device(*sim::kova_preset("varnisk"), own);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->options().keep_owner_across_reset);
  EXPECT_FALSE(second->options().clock_accept_delay_100ns.has_value());
  EXPECT_FALSE(machine.device(0).options().keep_owner_across_reset);

  sim::ForeignHost* other = machine.add_foreign_host();
  ASSERT_NE(other, nullptr);
  machine.settle();
  EXPECT_EQ(device_nodes(machine), 2u);  // a host is no device node
  EXPECT_EQ(other->claim(*second), kVESK_KOVA_NO_OWNER);
  // After the claim and a bus reset, the device set to keep its owner reports the foreign host's
  // owner value.
  machine.bus_reset();
  machine.settle();
  EXPECT_EQ(second->owner(), *other->owner_value());
  const auto leaks = machine.shutdown();
  EXPECT_TRUE(leaks.empty()) << sim::describe(leaks);
  EXPECT_EQ(other->bus(), nullptr);
}

TEST(MachineDeathTest, AnUncheckedLeakStopsAtDestruction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A Machine destroyed without shutdown() having taken its leak report aborts with a verifier
  // stop that names each leaked block.
  EXPECT_DEATH(
      {
        sim::Machine machine;
        ExAllocatePoolWithTag(PagedPool, 8, PoolTag("Lost"));
      },
      "VERIFIER STOP: pool leaked at machine shutdown:\n  tag 'Lost' paged 8 bytes");
}

}  // namespace
