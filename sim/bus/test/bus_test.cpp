#include "sim/Bus.h"

#include <gtest/gtest.h>

#include <array>

#include "kova/byte_order.h"
#include "sim/CycleClock.h"

namespace {

using ieee1394::Access;
using ieee1394::Outcome;

// A node with four quadlets of memory at offset 0x1000 and a log of the resets it saw.
class FakeNode final : public sim::BusNode {
 public:
  explicit FakeNode(uint64_t guid) : guid_(guid) {}
  uint64_t guid() const override { return guid_; }
  Outcome read(uint64_t offset, std::span<uint8_t> data) override {
    if (offset != 0x1000 || data.size() > sizeof(memory)) return Outcome::kAddressError;
    std::copy_n(memory.begin(), data.size(), data.begin());
    return Outcome::kComplete;
  }
  Outcome write(uint64_t offset, std::span<const uint8_t> data) override {
    if (offset != 0x1000 || data.size() > sizeof(memory)) return Outcome::kAddressError;
    std::copy(data.begin(), data.end(), memory.begin());
    return Outcome::kComplete;
  }
  Outcome compare_swap64(uint64_t, uint64_t, uint64_t, uint64_t*) override {
    return Outcome::kTypeError;
  }
  void bus_reset(uint32_t generation, uint16_t node_id) override {
    resets.push_back({generation, node_id});
    if (call_back_into_bus) bus()->generation();
  }

  std::array<uint8_t, 16> memory{};
  std::vector<std::pair<uint32_t, uint16_t>> resets;
  bool call_back_into_bus = false;

 private:
  uint64_t guid_;
};

class FakeHost final : public ieee1394::HostPort {
 public:
  void bus_reset(uint32_t generation) override { resets.push_back(generation); }
  Outcome host_request(uint16_t source, Access access, uint64_t offset,
                       std::span<uint8_t> data) override {
    requests.push_back({source, access, offset, kova::load_be32(data.data())});
    return Outcome::kComplete;
  }
  struct Request {
    uint16_t source;
    Access access;
    uint64_t offset;
    uint32_t quadlet;
  };
  std::vector<uint32_t> resets;
  std::vector<Request> requests;
};

struct SimBus : ::testing::Test {
  int64_t now = 0;
  FakeNode a{0xA}, b{0xB}, c{0xC};  // outlive the bus, which lets them go when it ends
  sim::Bus bus{[this] { return now; }};
};

std::vector<uint64_t> guids(const ieee1394::Topology& t) {
  std::vector<uint64_t> out;
  for (const auto& d : t.devices) out.push_back(d.guid);
  return out;
}

TEST_F(SimBus, ResetsRenumberNodesAndCountGenerations) {
  FakeHost host;
  bus.set_host_port(&host);
  const uint32_t g0 = bus.generation();
  ASSERT_TRUE(bus.add(a));
  ASSERT_TRUE(bus.add(b));
  ASSERT_TRUE(bus.add(c));
  ASSERT_FALSE(bus.add(b));  // already on the bus

  auto t = bus.topology();
  EXPECT_EQ(t.generation, g0 + 3);
  EXPECT_EQ(guids(t), (std::vector<uint64_t>{0xA, 0xB, 0xC}));
  EXPECT_EQ(t.devices[2].node_id, 0xFFC2);
  EXPECT_EQ(t.local_node_id, 0xFFC3);  // the host is the root: highest number
  EXPECT_EQ(host.resets, (std::vector<uint32_t>{g0 + 1, g0 + 2, g0 + 3}));
  EXPECT_EQ(c.resets.back(), (std::pair<uint32_t, uint16_t>{g0 + 3, 0xFFC2}));

  // Orderly removal waits for the next reset; unplug resets at once. Nodes behind move down.
  bus.remove(a);
  EXPECT_TRUE(bus.on_bus(a));
  EXPECT_EQ(bus.generation(), g0 + 3);
  bus.unplug(b);
  t = bus.topology();
  EXPECT_EQ(t.generation, g0 + 4);
  EXPECT_EQ(guids(t), std::vector<uint64_t>{0xC});
  EXPECT_EQ(t.devices[0].node_id, 0xFFC0);
  EXPECT_EQ(t.local_node_id, 0xFFC1);
  EXPECT_EQ(a.bus(), nullptr);
  EXPECT_EQ(b.bus(), nullptr);
  EXPECT_EQ(c.bus(), &bus);
  bus.set_host_port(nullptr);
}

TEST_F(SimBus, HoldsAtMostSixDevices) {
  std::vector<std::unique_ptr<FakeNode>> nodes;
  for (uint64_t i = 0; i < 7; ++i) nodes.push_back(std::make_unique<FakeNode>(0x100 + i));
  for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(bus.add(*nodes[i])) << i;
  EXPECT_FALSE(bus.add(*nodes[6]));
  EXPECT_EQ(bus.topology().devices.size(), 6u);
  for (auto& node : nodes) bus.unplug(*node);
}

TEST_F(SimBus, RequestsCarryTheGenerationAndHonourInjectedFaults) {
  ASSERT_TRUE(bus.add(a));
  const auto t = bus.topology();
  const uint16_t id = t.devices[0].node_id;
  std::array<uint8_t, 4> data = {1, 2, 3, 4};

  EXPECT_EQ(bus.write(t.generation - 1, id, 0x1000, data).outcome, Outcome::kStaleGeneration);
  EXPECT_EQ(bus.write(t.generation, 0xFFC5, 0x1000, data).outcome, Outcome::kNoNode);
  EXPECT_EQ(bus.write(t.generation, id, 0x2000, data).outcome, Outcome::kAddressError);

  // Time-outs come first, then injected failures, then the node answers again.
  bus.time_out_next(a, 1);
  bus.fail_next(a, 2, STATUS_DEVICE_BUSY);
  const Outcome expected[] = {Outcome::kTimeout, Outcome::kInjected, Outcome::kInjected,
                              Outcome::kComplete};
  for (Outcome e : expected) {
    const auto r = bus.write(t.generation, id, 0x1000, data);
    EXPECT_EQ(r.outcome, e);
    if (e == Outcome::kInjected) {
      EXPECT_EQ(r.status, STATUS_DEVICE_BUSY);
    }
  }
  std::array<uint8_t, 4> back{};
  EXPECT_TRUE(bus.read(t.generation, id, 0x1000, back).ok());
  EXPECT_EQ(back, data);
  const auto n = bus.counters();
  EXPECT_EQ(n.stale, 1u);
  EXPECT_EQ(n.timeouts, 1u);
  EXPECT_EQ(n.injected, 2u);
}

TEST(SimBusFaults, RandomTimeoutsFollowTheSeed) {
  auto run = [](uint64_t seed) {
    sim::BusOptions options;
    options.timeout_ppm = 300'000;
    options.seed = seed;
    sim::Bus bus([] { return int64_t(0); }, options);
    FakeNode node(1);
    bus.add(node);
    const auto t = bus.topology();
    std::string pattern;
    std::array<uint8_t, 4> data{};
    for (int i = 0; i < 40; ++i)
      pattern += bus.read(t.generation, t.devices[0].node_id, 0x1000, data).ok() ? '.' : 'T';
    bus.unplug(node);
    return pattern;
  };
  const std::string first = run(7);
  EXPECT_EQ(first, run(7));
  EXPECT_NE(first.find('T'), std::string::npos);
  EXPECT_NE(first.find('.'), std::string::npos);
  EXPECT_NE(first, run(8));
}

TEST_F(SimBus, DevicesReachOnlyTheHost) {
  FakeHost host;
  ASSERT_TRUE(bus.add(a));
  ASSERT_TRUE(bus.add(b));
  const auto t = bus.topology();
  std::array<uint8_t, 4> quadlet = {0, 0, 0, 0x20};

  EXPECT_EQ(bus.request_from_device(a, t.local_node_id, Access::kWrite, 0x1'0000'0000, quadlet),
            Outcome::kAddressError);  // no host driver yet
  bus.set_host_port(&host);
  EXPECT_EQ(bus.request_from_device(b, t.local_node_id, Access::kWrite, 0x1'0000'0000, quadlet),
            Outcome::kComplete);
  EXPECT_EQ(bus.request_from_device(b, t.devices[0].node_id, Access::kWrite, 0, quadlet),
            Outcome::kNoNode);
  bus.unplug(a);
  EXPECT_EQ(bus.request_from_device(a, bus.topology().local_node_id, Access::kWrite, 0, quadlet),
            Outcome::kNoNode);

  ASSERT_EQ(host.requests.size(), 1u);
  EXPECT_EQ(host.requests[0].source, t.devices[1].node_id);
  EXPECT_EQ(host.requests[0].access, Access::kWrite);
  EXPECT_EQ(host.requests[0].offset, 0x1'0000'0000u);
  EXPECT_EQ(host.requests[0].quadlet, 0x20u);
  bus.set_host_port(nullptr);
}

TEST(SimBusClock, CycleTimeFollowsTheMachineClock) {
  int64_t now = 0;
  sim::BusOptions options;
  options.cycle_timer_start_ticks = 0;
  sim::Bus bus([&] { return now; }, options);
  struct Case {
    int64_t interrupt_time;  // 100 ns units
    uint32_t seconds, cycle, offset;
  };
  const Case cases[] = {
      {0, 0, 0, 0},
      {1'250, 0, 1, 0},                       // 125 us: one cycle
      {1'250 + 5, 0, 1, 12},                  // 0.5 us = 12.288 ticks
      {10'000'000, 1, 0, 0},                  // one second
      {128 * 10'000'000LL + 2'500, 0, 2, 0},  // seconds wrap at 128
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interrupt_time);
    now = c.interrupt_time;
    const uint32_t v = bus.cycle_time();
    EXPECT_EQ(v >> 25, c.seconds);
    EXPECT_EQ((v >> 12) & 0x1FFF, c.cycle);
    EXPECT_EQ(v & 0xFFF, c.offset);
  }
}

TEST(SimBusDeathTest, ANodeCallingBackIntoTheBusStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        sim::Bus bus([] { return int64_t(0); });
        FakeNode node(1);
        node.call_back_into_bus = true;
        bus.add(node);
      },
      "called back into the bus");
}

}  // namespace
