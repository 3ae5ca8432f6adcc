#include "sim/Machine.h"

#include <gtest/gtest.h>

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
