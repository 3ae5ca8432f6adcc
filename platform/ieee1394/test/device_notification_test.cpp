// A simulated device owned through the emulated bus driver: what it sends on its own arrives at
// the owner's range callback at DISPATCH_LEVEL, on the machine clock; a foreign host can own it.
#include "range_fixture.h"

namespace bus_test {
namespace {

constexpr int64_t kMs = 10'000;  // 100 ns units

class DeviceNotifications : public AddressRanges {
 public:
  void SetUp() override {
    AddressRanges::SetUp();
    ASSERT_EQ(allocate(ACCESS_FLAGS_TYPE_READ | ACCESS_FLAGS_TYPE_WRITE, NOTIFY_FLAGS_AFTER_WRITE),
              STATUS_SUCCESS);
  }
  void TearDown() override {
    EXPECT_EQ(free_range(handle), STATUS_SUCCESS);
    AddressRanges::TearDown();
  }

  // Timed device work runs in a DPC and queues the range's DPC: two flushes see both through.
  static void drain() {
    KeFlushQueuedDpcs();
    KeFlushQueuedDpcs();
  }

  NTSTATUS write_register(uint32_t byte, uint32_t value) {
    PoolBuffer wire(4);
    kova::store_be32(wire.data(), value);
    IRB i = irb(REQUEST_ASYNC_WRITE);
    const KOVA_ADDRESS a = kova::register_address(byte);
    i.u.AsyncWrite.DestinationAddress.IA_Destination_Offset = {a.offset_high, a.offset_low};
    i.u.AsyncWrite.nNumberOfBytesToWrite = 4;
    i.u.AsyncWrite.Mdl = wire.mdl();
    i.u.AsyncWrite.ulGeneration = generation(*f);
    return testfn::send_irb(*f, i);
  }
};

TEST_F(DeviceNotifications, ClockAcceptanceFollowsEachClockSelectOnTheMachineClock) {
  sim::KovaDeviceOptions options = device.options();
  options.clock_accept_delay_100ns = 30 * kMs;
  device.set_options(options);
  own_device();
  const uint32_t select = device.global_byte(kKovaGlobalClockSelect);
  const int64_t start = machine.now();
  ASSERT_EQ(
      write_register(select, kova::clock_select(kVESK_KOVA_CLOCK_INTERNAL, kVESK_KOVA_RATE_88K2)),
      STATUS_SUCCESS);
  machine.run_for(std::chrono::milliseconds(29));
  drain();
  EXPECT_TRUE(log.snapshot().empty());
  machine.run_for(std::chrono::milliseconds(1));
  drain();
  const auto seen = log.snapshot();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].value, kDeviceNotificationClockAccepted);
  EXPECT_EQ(seen[0].irql, DISPATCH_LEVEL);
  EXPECT_EQ(seen[0].kind, ULONG(NOTIFY_FLAGS_AFTER_WRITE));
  EXPECT_EQ(int64_t(seen[0].time), start + 30 * kMs);
  EXPECT_EQ(device.peek(device.global_byte(kKovaGlobalSampleRate)), 88200u);

  // A device that never accepts keeps the host waiting for nothing.
  options.clock_accept_delay_100ns.reset();
  device.set_options(options);
  ASSERT_EQ(write_register(select, 0x0200), STATUS_SUCCESS);
  machine.run_for(std::chrono::seconds(2));
  drain();
  EXPECT_EQ(log.snapshot().size(), 1u);
}

TEST_F(DeviceNotifications, ChangesBurstsAndPostsReachTheOwnerInOrder) {
  own_device();
  EXPECT_EQ(device.change_stream(sim::StreamDirection::kRx, 0,
                                 [](sim::KovaStream& s) { s.midi_ports = 2; }),
            ieee1394::Outcome::kComplete);
  const std::vector<uint32_t> burst = {0x20, 0x21, 0x01, 0x02, 0x10};
  EXPECT_EQ(device.notify_burst(burst), burst.size());
  ASSERT_TRUE(device.post({kDeviceNotificationStatusChanged}, 3 * kMs));
  machine.run_for(std::chrono::milliseconds(5));
  drain();
  std::vector<uint32_t> values;
  for (const Access& a : log.snapshot()) values.push_back(a.value);
  EXPECT_EQ(values, (std::vector<uint32_t>{0x01, 0x20, 0x21, 0x01, 0x02, 0x10, 0x40}));
}

TEST_F(DeviceNotifications, AForeignHostOwnsTheDeviceAndHearsItInstead) {
  sim::ForeignHost* other = machine.add_foreign_host();
  ASSERT_NE(other, nullptr);
  machine.settle();
  EXPECT_EQ(machine.bus().topology().devices.size(), 2u);  // the bus driver sees no third node
  ASSERT_EQ(other->claim(device), kVESK_KOVA_NO_OWNER);

  uint64_t old = 0;
  ASSERT_EQ(lock_owner(*f, generation(*f), device, kVESK_KOVA_NO_OWNER,
                       kova::owner_value(host(), offset()), &old),
            STATUS_SUCCESS);
  EXPECT_EQ(old, *other->owner_value());  // owned elsewhere
  EXPECT_EQ(device.notify(kDeviceNotificationStatusChanged), ieee1394::Outcome::kComplete);
  drain();
  EXPECT_TRUE(log.snapshot().empty());
  EXPECT_EQ(other->notifications(), std::vector<uint32_t>{kDeviceNotificationStatusChanged});
}

}  // namespace
}  // namespace bus_test
