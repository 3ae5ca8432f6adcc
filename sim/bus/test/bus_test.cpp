/*
 * Tests the simulated bus's asynchronous side: resets that renumber nodes from 0xFFC0 and place
 * the host, generation checks, time-outs, injected failures and refusals on requests, requests
 * from devices to the host port or to a foreign host, the six-node limit, the cycle timer against
 * the machine clock, a node calling back into the bus, and FunctionFaults rules. FakeNode answers
 * reads and writes only at 0x1000 and logs the resets and requests it sees; FakeHost logs what
 * reaches the host port. Nodes and hosts are detached or unplugged before they go out of scope
 * while the bus is still alive.
 */
#include "sim/Bus.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>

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
    // Only offset exactly 0x1000 and at most 16 bytes are served; any other offset, such as
    // 0x2000, is an address error.
    if (offset != 0x1000 || data.size() > sizeof(memory)) return Outcome::kAddressError;
    std::copy_n(memory.begin(), data.size(), data.begin());
    return Outcome::kComplete;
  }
  Outcome write(uint64_t offset, std::span<const uint8_t> data) override {
    if (offset != 0x1000 || data.size() > sizeof(memory)) return Outcome::kAddressError;
    // Writes always land at the start of memory, so a read at 0x1000 returns what was last
    // written.
    std::copy(data.begin(), data.end(), memory.begin());
    return Outcome::kComplete;
  }
  Outcome compare_swap64(uint64_t, uint64_t, uint64_t, uint64_t*) override {
    // Every lock request fails as a type error, which the refusal test relies on.
    return Outcome::kTypeError;
  }
  void bus_reset(uint32_t generation, uint16_t node_id) override {
    resets.push_back({generation, node_id});
    // The death test expects this call, made from inside a reset, to stop with "called back into
    // the bus".
    if (call_back_into_bus) bus()->generation();
  }
  // Refuses reads of `refuse_at` with `refusal`.
  std::optional<ieee1394::Result> intercept(sim::RequestKind kind, uint64_t offset,
                                            size_t bytes) override {
    intercepted.push_back({kind, offset, bytes});
    // Every request is logged before the check, and only reads at refuse_at are refused.
    if (refusal && kind == sim::RequestKind::kRead && offset == refuse_at) return refusal;
    return std::nullopt;
  }
  struct Intercepted {
    sim::RequestKind kind;
    uint64_t offset;
    size_t bytes;
    bool operator==(const Intercepted&) const = default;
  };

  std::array<uint8_t, 16> memory{};
  std::vector<std::pair<uint32_t, uint16_t>> resets;
  bool call_back_into_bus = false;
  std::vector<Intercepted> intercepted;
  std::optional<ieee1394::Result> refusal;
  uint64_t refuse_at = 0x1000;

 private:
  uint64_t guid_;
};

class FakeHost final : public ieee1394::HostPort {
 public:
  void bus_reset(uint32_t generation) override { resets.push_back(generation); }
  Outcome host_request(uint16_t source, Access access, uint64_t offset,
                       std::span<uint8_t> data) override {
    // Logs the first four bytes as a big-endian quadlet: {0, 0, 0, 0x20} logs 0x20.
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

// GUIDs in topology order, which is also the node-ID order of the devices.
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
  // A duplicate add fails without a reset: the host sees three resets, not four.
  ASSERT_FALSE(bus.add(b));  // already on the bus

  auto t = bus.topology();
  // Each add is one reset. Devices are numbered 0xFFC0 up in order, and the host comes after them
  // at 0xFFC3.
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
  // The host port is detached before this FakeHost local is destroyed, because the fixture's bus
  // outlives the test body.
  bus.set_host_port(nullptr);
}

TEST_F(SimBus, HoldsAtMostSixDevices) {
  std::vector<std::unique_ptr<FakeNode>> nodes;
  for (uint64_t i = 0; i < 7; ++i) nodes.push_back(std::make_unique<FakeNode>(0x100 + i));
  for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(bus.add(*nodes[i])) << i;
  // The seventh add fails; every node is unplugged before the vector frees them.
  EXPECT_FALSE(bus.add(*nodes[6]));
  EXPECT_EQ(bus.topology().devices.size(), 6u);
  for (auto& node : nodes) bus.unplug(*node);
}

TEST_F(SimBus, RequestsCarryTheGenerationAndHonourInjectedFaults) {
  ASSERT_TRUE(bus.add(a));
  const auto t = bus.topology();
  const uint16_t id = t.devices[0].node_id;
  std::array<uint8_t, 4> data = {1, 2, 3, 4};

  // An older generation is stale, 0xFFC5 has no node, and 0x2000 is outside FakeNode's memory.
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
  // The last write completed, so the read returns what it wrote.
  EXPECT_TRUE(bus.read(t.generation, id, 0x1000, back).ok());
  EXPECT_EQ(back, data);
  const auto n = bus.counters();
  // The stale write above is the one stale request; the counts match the queued faults.
  EXPECT_EQ(n.stale, 1u);
  EXPECT_EQ(n.timeouts, 1u);
  EXPECT_EQ(n.injected, 2u);
}

TEST(SimBusFaults, RandomTimeoutsFollowTheSeed) {
  auto run = [](uint64_t seed) {
    sim::BusOptions options;
    // 300'000 ppm times out about three requests in ten, drawn from the seed.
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
  // The same seed gives the same 40-request pattern, with both kinds present, and another seed
  // gives a different one.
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
  // Devices reach only the host: a request to another device's node finds no node.
  EXPECT_EQ(bus.request_from_device(b, t.devices[0].node_id, Access::kWrite, 0, quadlet),
            Outcome::kNoNode);
  bus.unplug(a);
  // An unplugged device can no longer send.
  EXPECT_EQ(bus.request_from_device(a, bus.topology().local_node_id, Access::kWrite, 0, quadlet),
            Outcome::kNoNode);

  // Only b's write reached the host, stamped with b's node ID.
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
    // Units of 100 ns: 1'250 is 125 us, one cycle; 5 more is 0.5 us, 12.288 ticks, truncated to
    // offset 12; 128 s plus 250 us wraps to 0 s, cycle 2.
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
  // The "threadsafe" style runs the death test in a freshly started process.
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

TEST_F(SimBus, ANodeMayRefuseARequestBeforeAnsweringIt) {
  ASSERT_TRUE(bus.add(a));
  const auto t = bus.topology();
  const uint16_t id = t.devices[0].node_id;
  std::array<uint8_t, 4> data = {9, 9, 9, 9};
  uint64_t old = 0;
  a.refusal = ieee1394::Result{Outcome::kInjected, STATUS_DEVICE_BUSY};

  // The refusal comes before the node answers, so data keeps its old bytes, and the kInjected
  // outcome is counted as injected.
  const auto refused = bus.read(t.generation, id, 0x1000, data);
  EXPECT_EQ(refused.outcome, Outcome::kInjected);
  EXPECT_EQ(refused.status, STATUS_DEVICE_BUSY);
  EXPECT_EQ(data, (std::array<uint8_t, 4>{9, 9, 9, 9}));  // the node never answered
  EXPECT_TRUE(bus.write(t.generation, id, 0x1000, data).ok());
  // Writes and locks are not refused; the lock reaches the node, which answers with a type error,
  // and is logged as 8 bytes at 0x1008.
  EXPECT_EQ(bus.compare_swap64(t.generation, id, 0x1008, 1, 2, &old).outcome, Outcome::kTypeError);
  a.refusal = ieee1394::Result{Outcome::kTimeout};
  EXPECT_EQ(bus.read(t.generation, id, 0x1000, data).outcome, Outcome::kTimeout);
  // A stale request never reaches the node.
  EXPECT_EQ(bus.read(t.generation - 1, id, 0x1000, data).outcome, Outcome::kStaleGeneration);

  using K = sim::RequestKind;
  EXPECT_EQ(a.intercepted, (std::vector<FakeNode::Intercepted>{{K::kRead, 0x1000, 4},
                                                               {K::kWrite, 0x1000, 4},
                                                               {K::kLock, 0x1008, 8},
                                                               {K::kRead, 0x1000, 4}}));
  EXPECT_EQ(bus.counters().injected, 1u);
  EXPECT_EQ(bus.counters().timeouts, 1u);
}

TEST_F(SimBus, TheHostNodeNumberMovesAtTheNextReset) {
  ASSERT_TRUE(bus.add(a));
  ASSERT_TRUE(bus.add(b));
  struct Case {
    std::optional<uint32_t> position;
    uint16_t host, first, second;
  };
  const Case cases[] = {{0, 0xFFC0, 0xFFC1, 0xFFC2},
                        {1, 0xFFC1, 0xFFC0, 0xFFC2},
                        {std::nullopt, 0xFFC2, 0xFFC0, 0xFFC1},
                        {40, 0xFFC2, 0xFFC0, 0xFFC1}};  // past the last node: the last
  uint16_t before = bus.topology().local_node_id;
  for (const Case& step : cases) {
    bus.set_host_position(step.position);
    // The new position waits for a reset.
    EXPECT_EQ(bus.topology().local_node_id, before);  // not before the reset
    bus.reset();
    const auto t = bus.topology();
    EXPECT_EQ(t.local_node_id, step.host);
    EXPECT_EQ(t.devices[0].node_id, step.first);
    EXPECT_EQ(t.devices[1].node_id, step.second);
    before = t.local_node_id;
  }
  bus.set_host_position(0);
  // Unplug's reset applies position 0: the host is 0xFFC0 and b moves to 0xFFC1.
  bus.unplug(a);  // the reset of a departure moves it too
  EXPECT_EQ(bus.topology().local_node_id, 0xFFC0);
  EXPECT_EQ(*bus.node_id_of(b), 0xFFC1);
}

TEST_F(SimBus, AForeignHostIsANodeButNoDevice) {
  FakeHost host;
  bus.set_host_port(&host);
  FakeNode other_host(0xF0);
  ASSERT_TRUE(bus.add(a));
  ASSERT_TRUE(bus.add_foreign_host(other_host));
  const auto t = bus.topology();
  // The foreign host has a node ID but appears neither in the topology's devices nor in devices().
  EXPECT_EQ(guids(t), std::vector<uint64_t>{0xA});
  EXPECT_EQ(bus.devices(), std::vector<sim::BusNode*>{&a});
  const uint16_t other = *bus.node_id_of(other_host);
  EXPECT_NE(other, t.local_node_id);

  // Devices reach it at its own node; it answers like any node.
  std::array<uint8_t, 4> quadlet = {0, 0, 0, 0x40};
  // a's write goes to the foreign host's memory, not to the host port.
  EXPECT_EQ(bus.request_from_device(a, other, Access::kWrite, 0x1000, quadlet), Outcome::kComplete);
  EXPECT_EQ(other_host.memory[3], 0x40);
  EXPECT_TRUE(host.requests.empty());
  // It counts toward the six nodes.
  std::vector<std::unique_ptr<FakeNode>> more;
  for (uint64_t i = 0; i < 5; ++i) more.push_back(std::make_unique<FakeNode>(0x100 + i));
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(bus.add(*more[i]));
  // a, the foreign host and four more make six nodes, so the fifth extra add fails.
  EXPECT_FALSE(bus.add(*more[4]));
  for (auto& node : more) bus.unplug(*node);
  bus.unplug(other_host);
  bus.set_host_port(nullptr);
}

TEST(SimBusFunctionFaults, RulesByDeviceFunctionAndCount) {
  sim::FunctionFaults faults;
  constexpr uint32_t kRom = 19, kAddress = 18;
  faults.fail(0xA, kRom, 2, STATUS_DEVICE_BUSY);
  faults.fail(0, kRom, sim::FunctionFaults::kEvery, STATUS_UNSUCCESSFUL);
  faults.fail(0xB, kAddress, 1, STATUS_INSUFFICIENT_RESOURCES);
  struct Step {
    uint64_t guid;
    uint32_t function;
    NTSTATUS expected;
  };
  const Step steps[] = {
      {0xA, kRom, STATUS_DEVICE_BUSY},   // the device's own rule first
      {0xA, kRom, STATUS_DEVICE_BUSY},   //
      {0xA, kRom, STATUS_UNSUCCESSFUL},  // then the rule for every device
      {0xC, kRom, STATUS_UNSUCCESSFUL},  // which never runs out
      {0xA, kAddress, STATUS_SUCCESS},   // other devices' rules do not apply
      {0xB, kAddress, STATUS_INSUFFICIENT_RESOURCES},
      {0xB, kAddress, STATUS_SUCCESS},
  };
  for (const Step& s : steps) EXPECT_EQ(faults.take(s.guid, s.function), s.expected);
  EXPECT_EQ(faults.failed(), 5u);
  // A new rule replaces the old; a count of 0 removes it.
  faults.fail(0, kRom, 0, STATUS_UNSUCCESSFUL);
  // The count of 0 removed the every-device kRom rule, and 0xA's own rule was already used up, so
  // 0xC now passes.
  EXPECT_EQ(faults.take(0xC, kRom), STATUS_SUCCESS);
  faults.fail(0, kAddress, 1, STATUS_DEVICE_BUSY);
  faults.clear();
  // clear drops the kAddress rule before it is ever taken.
  EXPECT_EQ(faults.take(0xC, kAddress), STATUS_SUCCESS);
}

}  // namespace
