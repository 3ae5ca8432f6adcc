// Faults a function driver must survive, injected at the bus driver's door (its own requests) and
// at the device (chosen registers), and the host node number that moves at a reset.
#include "bus_fixture.h"

namespace bus_test {
namespace {

class BusFaults : public BusFixture {
 public:
  // Both lookups must succeed before any test runs: every test dereferences f, and the first also
  // dereferences g.
  void SetUp() override {
    f = fdo(device);
    g = fdo(machine.device(1));
    ASSERT_NE(f, nullptr);
    ASSERT_NE(g, nullptr);
  }

  NTSTATUS config_info(testfn::TestFdo& on) {
    CONFIG_ROM rom{};
    IRB i = irb(REQUEST_GET_CONFIGURATION_INFO);
    i.u.GetConfigurationInformation.ConfigRom = &rom;
    return testfn::send_irb(on, i);
  }
  // node_id is written even when the request fails, taken from whatever NodeAddress holds in an
  // IRB that irb() zeroed.
  NTSTATUS local_node(testfn::TestFdo& on, USHORT* node_id) {
    IRB i = irb(REQUEST_GET_ADDR_FROM_DEVICE_OBJECT);
    i.u.Get1394AddressFromDeviceObject.fulFlags = USE_LOCAL_NODE;
    const NTSTATUS status = testfn::send_irb(on, i);
    *node_id = node_address_value(i.u.Get1394AddressFromDeviceObject.NodeAddress);
    return status;
  }
  NTSTATUS host_caps(testfn::TestFdo& on) {
    GET_LOCAL_HOST_INFO2 caps{};
    IRB i = irb(REQUEST_GET_LOCAL_HOST_INFO);
    i.u.GetLocalHostInformation.nLevel = GET_HOST_CAPABILITIES;
    i.u.GetLocalHostInformation.Information = &caps;
    return testfn::send_irb(on, i);
  }

  sim::KovaDevice& device = machine.device(0);
  testfn::TestFdo* f = nullptr;
  testfn::TestFdo* g = nullptr;
};

TEST_F(BusFaults, TheBusDriversOwnRequestsFailAsTold) {
  sim::FunctionFaults& faults = machine.bus().function_faults();
  USHORT node = 0;
  // One ROM failure for device 0 only; the node address of every device until cleared; the
  // host information once for device 1.
  faults.fail(device.guid(), REQUEST_GET_CONFIGURATION_INFO, 1, STATUS_UNSUCCESSFUL);
  faults.fail(0, REQUEST_GET_ADDR_FROM_DEVICE_OBJECT, sim::FunctionFaults::kEvery,
              STATUS_INSUFFICIENT_RESOURCES);
  faults.fail(machine.device(1).guid(), REQUEST_GET_LOCAL_HOST_INFO, 1, STATUS_DEVICE_BUSY);

  // The ROM fault is keyed to device 0's guid, so device 1 passes; the first request on f uses up
  // the single failure and the second one passes.
  EXPECT_EQ(config_info(*g), STATUS_SUCCESS);
  EXPECT_EQ(config_info(*f), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(config_info(*f), STATUS_SUCCESS);
  // The node-address fault matches both devices and its kEvery count never runs out, so f, g and f
  // again all fail.
  for (testfn::TestFdo* on : {f, g, f})
    EXPECT_EQ(local_node(*on, &node), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(host_caps(*f), STATUS_SUCCESS);
  // Only g's stack has the one host-information failure; f passed above, and g's second request
  // passes.
  EXPECT_EQ(host_caps(*g), STATUS_DEVICE_BUSY);
  EXPECT_EQ(host_caps(*g), STATUS_SUCCESS);
  faults.clear();
  // Once clear() runs, the standing node-address fault is gone.
  EXPECT_EQ(local_node(*f, &node), STATUS_SUCCESS);
  // Five failures: one ROM, three node-address and one host-information; clear() did not reset
  // this count.
  EXPECT_EQ(faults.failed(), 5u);
}

TEST_F(BusFaults, TheHostNodeNumberMayChangeAtAReset) {
  USHORT before = 0, after = 0;
  ASSERT_EQ(local_node(*f, &before), STATUS_SUCCESS);
  // The host starts as physical ID 2 on the local bus 0x3FF.
  EXPECT_EQ(before, kova::node_id(0x3FF, 2));
  machine.bus().set_host_position(0);
  // The new position takes effect only through a reset, and settle() lets it finish before the
  // node is asked again.
  machine.bus_reset();
  machine.settle();
  ASSERT_EQ(local_node(*f, &after), STATUS_SUCCESS);
  EXPECT_EQ(after, kova::node_id(0x3FF, 0));
  // The devices moved up around it, and requests still find them.
  EXPECT_EQ(*machine.bus().node_id_of(device), kova::node_id(0x3FF, 1));
  uint32_t value = 0;
  // The generation is fetched again here, after the reset.
  EXPECT_EQ(read_register(*f, generation(*f), 0, &value), STATUS_SUCCESS);
}

TEST_F(BusFaults, HostCapabilitiesAreEachWhatTheBusIsToldToReport) {
  const ULONG cases[] = {0,
                         HOST_INFO_PACKET_BASED,
                         HOST_INFO_SUPPORTS_START_ON_CYCLE,
                         HOST_INFO_SUPPORTS_RETURNING_ISO_HDR,
                         HOST_INFO_SUPPORTS_ISO_HDR_INSERTION,
                         HOST_INFO_PACKET_BASED | HOST_INFO_SUPPORTS_ISO_HDR_INSERTION};
  // Each flag set comes back unchanged, including 0 and a combination of two flags.
  for (ULONG flags : cases) {
    machine.bus().set_host_capabilities(flags);
    GET_LOCAL_HOST_INFO2 caps{};
    IRB i = irb(REQUEST_GET_LOCAL_HOST_INFO);
    i.u.GetLocalHostInformation.nLevel = GET_HOST_CAPABILITIES;
    i.u.GetLocalHostInformation.Information = &caps;
    ASSERT_EQ(testfn::send_irb(*f, i), STATUS_SUCCESS);
    EXPECT_EQ(caps.HostCapabilities, flags);
  }
}

TEST_F(BusFaults, ChosenRegistersFailAndEveryAttemptIsLogged) {
  // The generation is read once, and this test causes no reset.
  const ULONG gen = generation(*f);
  uint32_t value = 0;
  // Clearing the log makes its indices start with this test's first request.
  device.clear_log();
  // The TX count read fails three times with a chosen status, then passes.
  const uint32_t tx_count = 4 * device.sections().tx_offset;
  // The fault covers a 4-byte read at that offset, fires three times, and injects
  // STATUS_DEVICE_BUSY.
  device.add_fault(
      {sim::kFaultRead, tx_count, 4, 3, ieee1394::Outcome::kInjected, STATUS_DEVICE_BUSY});
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(read_register(*f, gen, tx_count, &value), STATUS_DEVICE_BUSY);
  EXPECT_EQ(read_register(*f, gen, tx_count, &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 1u);

  // A register that never answers: each attempt waits out the split time-out.
  device.add_fault(
      {sim::kFaultRead, 0, 4, sim::RegisterFault::kEvery, ieee1394::Outcome::kTimeout});
  const int64_t start = machine.now();
  EXPECT_EQ(read_register(*f, gen, 0, &value), STATUS_IO_TIMEOUT);
  // The wait is 100 ms in 100 ns ticks: 100 * 10'000 = 1,000,000.
  EXPECT_EQ(machine.now() - start, 100 * 10'000);

  // The owner's compare-swap fails; the word stays.
  device.add_fault({sim::kFaultLock, device.global_byte(kKovaGlobalOwner), 8, 1,
                    ieee1394::Outcome::kInjected, STATUS_UNSUCCESSFUL});
  uint64_t old = 0;
  // The compare value matches the current owner, so only the injected fault stops the swap to
  // 0x1234.
  EXPECT_EQ(lock_owner(*f, gen, device, kVESK_KOVA_NO_OWNER, 0x1234, &old), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(device.owner(), kVESK_KOVA_NO_OWNER);

  const auto log = device.log();
  // Six entries: three busy reads, one passing read, one timed-out read and the lock.
  ASSERT_EQ(log.size(), 6u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(log[i].status, STATUS_DEVICE_BUSY);
  EXPECT_EQ(log[3].outcome, ieee1394::Outcome::kComplete);
  EXPECT_EQ(log[4].outcome, ieee1394::Outcome::kTimeout);
  // The timed-out entry is stamped with the time its attempt began, before the wait.
  EXPECT_EQ(log[4].time, start);
  EXPECT_EQ(log[5].kind, sim::RequestKind::kLock);
  // Five faults fired: three busy reads, the timeout and the lock; the passing read adds none.
  EXPECT_EQ(device.counters().faults, 5u);
}

}  // namespace
}  // namespace bus_test
