// Requests a device fails on purpose, and the log of every request its registers met.
#include "device_fixture.h"
#include "sim/ForeignHost.h"

namespace device_test {
namespace {

using ieee1394::Outcome;

constexpr NTSTATUS kBusy = NTSTATUS(0x80000011);  // STATUS_DEVICE_BUSY

class DeviceFaults : public DeviceFixture {};

TEST_F(DeviceFaults, ChosenRequestsFailAsToldAndOthersPass) {
  const uint32_t select = device.global_byte(kKovaGlobalClockSelect);
  const uint32_t owner = device.global_byte(kKovaGlobalOwner);
  uint32_t value = 0;

  // Reads of the section table: twice busy, then fine; writes there are not affected.
  device.add_fault({sim::kFaultRead, 0, 40, 2, Outcome::kInjected, kBusy});
  for (int i = 0; i < 2; ++i) {
    const auto r = read(8, &value);
    EXPECT_EQ(r.outcome, Outcome::kInjected);
    EXPECT_EQ(r.status, kBusy);
  }
  EXPECT_TRUE(read(8, &value).ok());
  EXPECT_EQ(value, device.sections().tx_offset);

  // Every write of clock_select goes unanswered, and none takes effect or is accepted.
  device.add_fault({sim::kFaultWrite, select, 4, sim::RegisterFault::kEvery, Outcome::kTimeout});
  own();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(write(select, 0x0401).outcome, Outcome::kTimeout);
  clock.advance(10'000'000);
  EXPECT_NE(device.peek(select), 0x0401u);
  EXPECT_TRUE(host.received().empty());
  EXPECT_TRUE(read(select, &value).ok());  // reads still pass
  // A request that only touches the covered bytes meets the fault too.
  std::array<uint8_t, 8> two{};
  EXPECT_EQ(bus.write(bus.generation(), node(), kVESK_KOVA_REGISTER_BASE + select - 4, two).outcome,
            Outcome::kTimeout);

  // The owner's compare-swap fails once and leaves the word alone.
  device.add_fault({sim::kFaultLock, owner, 8, 1, Outcome::kInjected, kBusy});
  uint64_t old = 0;
  EXPECT_EQ(lock(mine(), kVESK_KOVA_NO_OWNER, &old).status, kBusy);
  EXPECT_EQ(device.owner(), mine());
  EXPECT_EQ(lock_owner(mine(), kVESK_KOVA_NO_OWNER), mine());

  device.clear_faults();
  EXPECT_TRUE(write(select, 0x0401).ok());
  const auto counters = device.counters();
  EXPECT_EQ(counters.faults, 7u);
  EXPECT_EQ(bus.counters().injected, 3u);
  EXPECT_EQ(bus.counters().timeouts, 4u);
}

TEST_F(DeviceFaults, TheLogKeepsEveryRegisterRequestInOrder) {
  const uint32_t select = device.global_byte(kKovaGlobalClockSelect);
  const uint32_t owner = device.global_byte(kKovaGlobalOwner);
  uint32_t value = 0;
  ASSERT_TRUE(read(0, &value).ok());
  clock.advance(7);
  ASSERT_TRUE(write(select, 0x0102).ok());
  ASSERT_EQ(lock_owner(kVESK_KOVA_NO_OWNER, mine()), kVESK_KOVA_NO_OWNER);
  EXPECT_EQ(write(0, 1).outcome, Outcome::kTypeError);  // the section table is read-only
  device.add_fault({sim::kFaultRead, 4, 4, 1, Outcome::kInjected, kBusy});
  EXPECT_FALSE(read(4, &value).ok());
  std::array<uint8_t, 40> sections{};
  ASSERT_TRUE(bus.read(bus.generation(), node(), kVESK_KOVA_REGISTER_BASE, sections).ok());
  // The configuration ROM is no register: not logged.
  std::array<uint8_t, 4> rom{};
  ASSERT_TRUE(bus.read(bus.generation(), node(), 0xFFFF'F000'0400, rom).ok());

  using K = sim::RequestKind;
  struct Expected {
    K kind;
    uint32_t offset, length;
    uint64_t value, compare;
    int64_t time;
    Outcome outcome;
    NTSTATUS status;
  };
  const Expected expected[] = {
      {K::kRead, 0, 4, 0, 0, 0, Outcome::kComplete, 0},
      {K::kWrite, select, 4, 0x0102, 0, 7, Outcome::kComplete, 0},
      {K::kLock, owner, 8, mine(), kVESK_KOVA_NO_OWNER, 7, Outcome::kComplete, 0},
      {K::kWrite, 0, 4, 1, 0, 7, Outcome::kTypeError, 0},
      {K::kRead, 4, 4, 0, 0, 7, Outcome::kInjected, kBusy},
      {K::kRead, 0, 40, 0, 0, 7, Outcome::kComplete, 0},
  };
  const auto log = device.log();
  ASSERT_EQ(log.size(), std::size(expected));
  for (size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    const Expected& e = expected[i];
    EXPECT_EQ(log[i].kind, e.kind);
    EXPECT_EQ(log[i].byte_offset, e.offset);
    EXPECT_EQ(log[i].length, e.length);
    EXPECT_EQ(log[i].value, e.value);
    EXPECT_EQ(log[i].compare, e.compare);
    EXPECT_EQ(log[i].time, e.time);
    EXPECT_EQ(log[i].outcome, e.outcome);
    EXPECT_EQ(log[i].status, e.status);
  }
  const auto counters = device.counters();
  EXPECT_EQ(counters.reads, 4u);  // the ROM read counts as a read
  EXPECT_EQ(counters.writes, 2u);
  EXPECT_EQ(counters.locks, 1u);

  // Bounded: the oldest go first.
  sim::KovaDeviceOptions options = device.options();
  options.log_capacity = 2;
  device.set_options(options);
  ASSERT_TRUE(read(8, &value).ok());
  const auto kept = device.log();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].length, 40u);
  EXPECT_EQ(kept[1].byte_offset, 8u);
  device.clear_log();
  EXPECT_TRUE(device.log().empty());
}

TEST_F(DeviceFaults, AForeignHostCanOwnTheDevice) {
  sim::ForeignHost other;
  ASSERT_TRUE(bus.add_foreign_host(other));
  // A node, but no device: the host's view of the bus leaves it out.
  EXPECT_EQ(bus.topology().devices.size(), 1u);
  EXPECT_TRUE(bus.node_id_of(other).has_value());

  const uint64_t theirs = *other.owner_value();
  EXPECT_EQ(other.claim(device), kVESK_KOVA_NO_OWNER);
  EXPECT_EQ(device.owner(), theirs);
  EXPECT_EQ(lock_owner(kVESK_KOVA_NO_OWNER, mine()), theirs);  // we lose

  EXPECT_EQ(device.notify(kDeviceNotificationStatusChanged), Outcome::kComplete);
  EXPECT_EQ(other.notifications(), (std::vector<uint32_t>{kDeviceNotificationStatusChanged}));
  EXPECT_TRUE(host.received().empty());

  EXPECT_EQ(other.release(device), theirs);
  EXPECT_EQ(device.owner(), kVESK_KOVA_NO_OWNER);
  bus.unplug(other);
}

}  // namespace
}  // namespace device_test
