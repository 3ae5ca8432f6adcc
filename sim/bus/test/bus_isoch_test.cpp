// The bus's isochronous side: the resource manager, one cycle of packets between talkers and
// listeners, the cycle timer, and the fault knobs the host's bus driver applies.
#include <gtest/gtest.h>

#include <vector>

#include "sim/Bus.h"
#include "sim/CycleClock.h"

namespace sim {
namespace {

// A node that talks on one channel and listens on another, and drives the media clock if asked.
class IsochNode final : public BusNode {
 public:
  explicit IsochNode(uint64_t guid) : guid_(guid) {}
  uint64_t guid() const override { return guid_; }
  ieee1394::Outcome read(uint64_t, std::span<uint8_t>) override {
    return ieee1394::Outcome::kAddressError;
  }
  ieee1394::Outcome write(uint64_t, std::span<const uint8_t>) override {
    return ieee1394::Outcome::kAddressError;
  }
  ieee1394::Outcome compare_swap64(uint64_t, uint64_t, uint64_t, uint64_t*) override {
    return ieee1394::Outcome::kAddressError;
  }
  void bus_reset(uint32_t, uint16_t) override {}

  IsochNodeCycle isoch_begin_cycle(uint64_t) override {
    IsochNodeCycle c;
    c.listen_channels = listen;
    c.clock_master = master;
    c.clock.ppm = ppm;
    return c;
  }
  void isoch_talk(const IsochCycleContext& cycle, IsochTalker& out) override {
    // Records the master's ppm, or 0 when no node is clock master this cycle.
    seen_master = cycle.has_master ? cycle.master_clock.ppm : 0;
    // A talk channel of 64 or more keeps the node silent, which is the default.
    if (talk < 64) out.send(uint8_t(talk), 1, payload);
  }
  void isoch_receive(const IsochCycleContext&, const ieee1394::IsochPacket& p) override {
    received.push_back(p.source_node_id);
  }

  uint64_t listen = 0;
  uint32_t talk = 64;
  bool master = false;
  int32_t ppm = 0;
  int32_t seen_master = 0;
  std::vector<uint8_t> payload = std::vector<uint8_t>(8, 0);
  std::vector<uint16_t> received;

 private:
  uint64_t guid_;
};

class Host final : public ieee1394::IsochHost {
 public:
  ieee1394::IsochHostCycle begin_cycle(const ieee1394::IsochCycle& cycle) override {
    last = cycle;
    // The span points into `sending`, which must stay alive until run_cycle has delivered the
    // packets.
    return {std::span<const ieee1394::IsochPacket>(sending), listen, skipped};
  }
  void receive(const ieee1394::IsochCycle&, const ieee1394::IsochPacket& p) override {
    received.push_back(p.channel);
  }
  std::vector<ieee1394::IsochPacket> sending;
  uint64_t listen = 0;
  uint64_t skipped = 0;
  ieee1394::IsochCycle last;
  std::vector<uint8_t> received;
};

class BusIsochTest : public ::testing::Test {
 protected:
  // a is added first, so it is devices_[0] and talks and begins its cycle before b.
  BusIsochTest() : a(1), b(2), bus([this] { return now; }) {
    bus.add(a);
    bus.add(b);
  }
  int64_t now = 0;
  IsochNode a, b;  // outlive the bus
  Bus bus;
  Host host;
};

// Host ch4 reaches a and b; a's ch7 reaches b and the host, then b's ch9 reaches the host, so the
// host sees 7 before 9.
TEST_F(BusIsochTest, EachPacketReachesEveryListenerOfItsChannelInItsCycle) {
  const uint8_t cip[8] = {};
  ieee1394::IsochPacket from_host;
  from_host.channel = 4;
  from_host.data = cip;
  host.sending = {from_host};
  a.listen = 1 << 4;
  b.listen = 1 << 4 | 1 << 7;
  a.talk = 7;
  b.talk = 9;
  host.listen = 1 << 9 | 1 << 7;
  bus.run_cycle(10, host);
  const uint16_t host_id = bus.topology().local_node_id;
  EXPECT_EQ(a.received, std::vector<uint16_t>{host_id});
  EXPECT_EQ(b.received, (std::vector<uint16_t>{host_id, *bus.node_id_of(a)}));
  EXPECT_EQ(host.received, (std::vector<uint8_t>{7, 9}));
  // A second talker on a channel collides; a muted channel stays away from the host.
  b.talk = 7;
  bus.mute_listen(9, true);
  bus.run_cycle(11, host);
  const IsochCounters c = bus.isoch_counters();
  EXPECT_EQ(c.collisions, 1u);
  EXPECT_EQ(c.cycles, 2u);
  EXPECT_EQ(c.host_packets, 2u);
  EXPECT_EQ(c.device_packets, 4u);
  EXPECT_EQ(host.received, (std::vector<uint8_t>{7, 9, 7, 7}));
}

TEST_F(BusIsochTest, TheFirstClockMasterDrivesTheMediaClock) {
  b.master = true;
  b.ppm = 25;
  bus.run_cycle(1, host);
  // Only b is master, so a sees b's ppm.
  EXPECT_EQ(a.seen_master, 25);
  a.master = true;
  a.ppm = -7;
  bus.run_cycle(2, host);
  // Both are masters now and a was added first, so b sees a's ppm.
  EXPECT_EQ(b.seen_master, -7);
}

TEST_F(BusIsochTest, TheTimerStepsAndCanBeSetButNeverRunsBackwards) {
  now = 10'000;  // 1 ms
  // With the default start adding nothing here, 1 ms is 8 cycles of 125 us; stepping adds 100
  // cycles with offset 0.
  EXPECT_EQ(bus.current_cycle(), 8u);
  bus.step_cycles(100);
  EXPECT_EQ(bus.current_cycle(), 108u);
  EXPECT_EQ(bus.cycle_time(), 108u << 12);
  const uint32_t wanted = 3u << 25 | 7000u << 12 | 5;
  bus.set_cycle_time(wanted);
  EXPECT_EQ(bus.cycle_time(), wanted);
  const uint64_t there = bus.current_cycle();
  bus.set_cycle_time(108u << 12);  // behind: the long way round the 128-second circle
  // From 3 s 7000 cycles the timer runs forward to cycle 108 of the next circle.
  EXPECT_EQ(bus.current_cycle(), there + 128 * 8000 - (3 * 8000 + 7000 - 108));
  bus.run_cycle(bus.current_cycle(), host);
  // The reported cycle time wraps at 128 seconds, so it reads cycle 108 again.
  EXPECT_EQ(host.last.cycle_time, 108u << 12);
}

TEST_F(BusIsochTest, SkipsAndListFaultsAreUsedUpOneByOne) {
  bus.skip_talk_cycles(3, 2);
  bus.run_cycle(1, host);
  // The skip is offered to the host every cycle until it is used.
  EXPECT_EQ(host.last.talk_skip, uint64_t(1) << 3);
  bus.run_cycle(2, host);  // no host talker ran: the skip is not used
  host.skipped = uint64_t(1) << 3;
  // Cycles 3 and 4 each use one of the two skips; cycle 5 no longer offers the channel.
  bus.run_cycle(3, host);
  bus.run_cycle(4, host);
  bus.run_cycle(5, host);
  EXPECT_EQ(host.last.talk_skip, 0u);
  EXPECT_EQ(bus.isoch_counters().skipped, 2u);

  bus.fail_lists(5, 2, STATUS_DEVICE_DATA_ERROR);
  // Faults belong to one channel; channel 5's two are used up one call at a time, then it reports
  // 0.
  EXPECT_EQ(bus.list_fault(4), 0);
  EXPECT_EQ(bus.list_fault(5), STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(bus.list_fault(5), STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(bus.list_fault(5), 0);
}

}  // namespace
}  // namespace sim
