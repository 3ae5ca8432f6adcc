#include "sim/Machine.h"

#include <gtest/gtest.h>

#include "kernel/emu/Pnp.h"
#include "kernel/wdm.h"

namespace {

TEST(Machine, RunsOnItsOwnClockAndShutsDownClean) {
  sim::Machine machine;
  machine.run_for(std::chrono::seconds(3));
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
  for (int i = 0; i < 3; ++i) ASSERT_NE(machine.add_device("tamberlo"), nullptr);
  EXPECT_EQ(machine.add_device("tamberlo"), nullptr);
  machine.settle();
  EXPECT_EQ(device_nodes(machine), 6u);
  EXPECT_NE(machine.device(0).guid(), machine.device(3).guid());

  machine.unplug(size_t(0));
  machine.settle();
  EXPECT_EQ(device_nodes(machine), 5u);
  const auto leaks = machine.shutdown();
  EXPECT_TRUE(leaks.empty()) << sim::describe(leaks);
}

TEST(MachineDeathTest, AnUnknownModelStopsTheBoot) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  sim::MachineOptions options;
  options.devices = {"quel", "lute"};
  EXPECT_DEATH(sim::Machine machine(options), "cannot plug in a device of model 'lute'");
}

TEST(MachineDeathTest, AnUncheckedLeakStopsAtDestruction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        sim::Machine machine;
        ExAllocatePoolWithTag(PagedPool, 8, PoolTag("Lost"));
      },
      "VERIFIER STOP: pool leaked at machine shutdown:\n  tag 'Lost' paged 8 bytes");
}

}  // namespace
