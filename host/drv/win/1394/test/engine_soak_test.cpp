// Minutes of machine time with every stream of three devices running and the clock master's
// crystal off nominal: the engines keep every device's packets flawless, count no fault of their
// own, and never allocate at DISPATCH_LEVEL (a wait there would stop the machine at once); the
// other devices lock to the master's rate through the host's streams.
#include <gtest/gtest.h>

#include "IsochStreams.h"
#include "driver_fixture.h"
#include "kernel/emu/Kernel.h"
#include "kernel/emu/Pool.h"

namespace orvane::testing {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int64_t kSoakMs = 30'000;  // the same paths, at a price ThreadSanitizer can pay
#else
constexpr int64_t kSoakMs = 120'000;
#endif

class EngineSoakTest : public DriverTest {
 protected:
  EngineSoakTest() : DriverTest({"tamberlo", "quel", "varnisk"}) {}
};

TEST_F(EngineSoakTest, MinutesOfStreamingAllocateNothingAtDispatchAndFaultNothing) {
  install();
  run_ms(500);
  // Every device's crystal off nominal, the master's too (whichever slot it ends up in).
  int32_t ppm = 100;
  for (FirewireDevice* fdo : fdos()) {
    sim::KovaIsoch& isoch = device_of(fdo).isoch();
    sim::KovaIsochOptions o = isoch.options();
    o.clock_ppm = ppm;
    isoch.set_options(o);
    ppm -= 75;
  }
  run_ms(7500);
  settle();
  SystemObject& s = sys();
  ASSERT_EQ(s.transmit_started, 1);
  const uint64_t allocations = machine.kernel().pool().dispatch_allocation_count();
  const BUS_COUNTERS before = s.engine.counters;
  std::vector<ULONGLONG> talk_packets;
  for (ULONG k = 0; k < kStreams && s.talk()[k] != nullptr; ++k)
    talk_packets.push_back(s.talk()[k]->packets);

  run_ms(kSoakMs);

  EXPECT_EQ(machine.kernel().pool().dispatch_allocation_count() - allocations, 0u);
  const BUS_COUNTERS& after = s.engine.counters;
  EXPECT_EQ(after.watchdog_expiries, before.watchdog_expiries);
  EXPECT_EQ(after.transmit_cycle_skips, 0u);
  EXPECT_EQ(after.receive_dbc_discontinuities, 0u);
  EXPECT_EQ(after.syt_out_of_window, 0u);
  EXPECT_EQ(s.passes_completed, 1u) << "no rebuild while streaming";
  ASSERT_EQ(talk_packets.size(), 7u);
  for (ULONG k = 0; k < talk_packets.size(); ++k)
    EXPECT_GE(s.talk()[k]->packets - talk_packets[k], ULONGLONG(kSoakMs * 8 - 100)) << k;
  int32_t master_ppm = 0;
  for (FirewireDevice* fdo : fdos())
    if (fdo->slot() == s.master_slot) master_ppm = device_of(fdo).isoch().options().clock_ppm;
  for (FirewireDevice* fdo : fdos()) {
    sim::KovaDevice& device = device_of(fdo);
    // The other devices follow the host's streams, and so the master's crystal.
    if (fdo->slot() != s.master_slot) {
      const sim::KovaClockLock lock = device.isoch().clock_lock();
      EXPECT_TRUE(lock.locked) << "slot " << fdo->slot();
      EXPECT_NEAR(double(lock.ppt) / 1e6, master_ppm, 0.5) << "slot " << fdo->slot();
    }
    for (uint32_t e = 0; e < device.model().layout.rx.size(); ++e) {
      const sim::KovaReceiveCounters k = device.isoch().receive_counters(e);
      SCOPED_TRACE(::testing::Message() << "slot " << fdo->slot() << " entry " << e);
      EXPECT_GT(k.data_packets, uint64_t(kSoakMs * 6 - 1000));
      EXPECT_EQ(k.faults(), 0u);
    }
  }
}

}  // namespace
}  // namespace orvane::testing
