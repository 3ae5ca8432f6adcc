// The standard PnP policy of kit::PnpDevice over a bus driver's PDO.
#include <gmock/gmock.h>

#include <cstdio>

#include "kit/Delay.h"
#include "kit/PnpDevice.h"
#include "test_stack_fixture.h"

namespace kit_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using PnpPolicyTest = StackTest;

// START is tried twice: once completed at once by the bus, and once completed later from a work
// item. In both runs the FDO handler must log after the PDO, so the policy waits for the lower
// completion either way.
TEST_F(PnpPolicyTest, StartCompletesBelowBeforeTheHandlerRuns) {
  for (const bool pended : {false, true}) {
    SCOPED_TRACE(pended ? "bus pends START" : "bus completes START at once");
    // The log is cleared on each pass so the second pass is not matched against the first pass's
    // entries.
    scenario.log.clear();
    scenario.pdo_pends_start = pended;
    EXPECT_EQ(send_pnp(pdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    EXPECT_THAT(scenario.log.entries(), ElementsAre("pdo:start", "fdo:start"));
  }
}

TEST_F(PnpPolicyTest, StartStatusIsTheHandlersAndALowerFailureSkipsIt) {
  // When the bus succeeds, the sender gets the handler's own failure status.
  scenario.fdo_start_status = STATUS_DEVICE_NOT_READY;
  EXPECT_EQ(send_pnp(pdo, IRP_MN_START_DEVICE), STATUS_DEVICE_NOT_READY);

  scenario.log.clear();
  // fdo_start_status still holds STATUS_DEVICE_NOT_READY here. Getting the bus's status back, with
  // only "pdo:start" logged, shows the handler never ran.
  scenario.pdo_start_status = STATUS_INSUFFICIENT_RESOURCES;
  EXPECT_EQ(send_pnp(pdo, IRP_MN_START_DEVICE), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_THAT(scenario.log.entries(), ElementsAre("pdo:start"));
}

TEST_F(PnpPolicyTest, RemoveRunsHandlerThenForwardThenDetachThenDelete) {
  ASSERT_EQ(send_pnp(pdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
  scenario.log.clear();
  EXPECT_EQ(remove_device(), STATUS_SUCCESS);
  // The order is: handler, then the forward, with the bus still seeing the FDO attached, then
  // destruction after the detach.
  EXPECT_THAT(scenario.log.entries(),
              ElementsAre("fdo:remove", "pdo:remove (attached)", "fdo:destroyed (detached)"));
  EXPECT_EQ(pdo->AttachedDevice, nullptr);
  // DeviceObject being null means the driver has no device objects left.
  EXPECT_EQ(driver->DeviceObject, nullptr);  // the device object is deleted
  // The handler let go of the remove lock and took it again; removal keeps it for that thread.
  EXPECT_EQ(scenario.remove_lock_retake, STATUS_SUCCESS);
}

// Handlers that run before the request goes down, and the cancel that goes down first.
TEST_F(PnpPolicyTest, StateChangesReachTheHandlerAndTheBusInPolicyOrder) {
  // Each case pairs a minor code with the log order the policy must produce.
  struct Case {
    UCHAR minor;
    std::vector<std::string> order;
  };
  // IRP_MN_CANCEL_REMOVE_DEVICE is the one entry where the bus logs first, because the cancel goes
  // down before the handler runs. Every other minor runs the handler first.
  const Case cases[] = {
      {IRP_MN_STOP_DEVICE, {"fdo:stop", "pdo:stop"}},
      {IRP_MN_QUERY_STOP_DEVICE, {"fdo:query-stop", "pdo:query-stop"}},
      {IRP_MN_CANCEL_STOP_DEVICE, {"fdo:cancel-stop", "pdo:cancel-stop"}},
      {IRP_MN_QUERY_REMOVE_DEVICE, {"fdo:query-remove", "pdo:query-remove"}},
      {IRP_MN_CANCEL_REMOVE_DEVICE, {"pdo:cancel-remove", "fdo:cancel-remove"}},
      {IRP_MN_SURPRISE_REMOVAL, {"fdo:surprise-removal", "pdo:surprise-removal"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(pnp_name(c.minor));
    scenario.log.clear();
    EXPECT_EQ(send_pnp(pdo, c.minor), STATUS_SUCCESS);
    EXPECT_THAT(scenario.log.entries(), ElementsAreArray(c.order));
  }
}

TEST_F(PnpPolicyTest, FailedQueryRemoveIsCompletedWithoutReachingTheBus) {
  // A failing query-remove handler completes the IRP with its own status, so the bus never logs
  // the request.
  scenario.fdo_query_remove_status = STATUS_DEVICE_BUSY;
  EXPECT_EQ(send_pnp(pdo, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_DEVICE_BUSY);
  EXPECT_THAT(scenario.log.entries(), ElementsAre("fdo:query-remove"));
}

TEST_F(PnpPolicyTest, RelationsHandlerMayReplaceTheListBeforeItGoesDown) {
  // Not handled: the request goes down untouched (still "not supported", no list).
  ULONG_PTR information = 0;
  // With no replacement list, the preset STATUS_NOT_SUPPORTED and an Information of 0 reach the
  // bus and come back unchanged.
  EXPECT_EQ(send_pnp(pdo, IRP_MN_QUERY_DEVICE_RELATIONS, &information), STATUS_NOT_SUPPORTED);
  EXPECT_THAT(scenario.log.entries(),
              ElementsAre("fdo:relations", "pdo:relations status=0xc00000bb info=0"));

  scenario.log.clear();
  // The list is allocated under its own tag and freed at the end, so the TearDown leak check stays
  // clean. The handler places it in Information, and it goes down with STATUS_SUCCESS.
  auto* relations = static_cast<PDEVICE_RELATIONS>(
      ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), PoolTag("Test")));
  relations->Count = 0;
  scenario.fdo_relations = relations;
  EXPECT_EQ(send_pnp(pdo, IRP_MN_QUERY_DEVICE_RELATIONS, &information), STATUS_SUCCESS);
  EXPECT_EQ(information, reinterpret_cast<ULONG_PTR>(relations));
  char seen[64];
  // The expected bus entry is built at run time because the pointer differs on every run. Its
  // format matches the bus's " status=0x%08x info=%zx".
  std::snprintf(seen, sizeof seen, "pdo:relations status=0x00000000 info=%zx", size_t(information));
  EXPECT_THAT(scenario.log.entries(), ElementsAre("fdo:relations", seen));
  ExFreePool(relations);
}

TEST_F(PnpPolicyTest, OtherMinorsGoThroughTheHookAndDownUnchanged) {
  // Both minors reach the FDO hook by name and then the bus with the preset status, and the sender
  // gets that status back.
  for (const UCHAR minor : {UCHAR(0x87), IRP_MN_QUERY_PNP_DEVICE_STATE}) {
    SCOPED_TRACE(pnp_name(minor));
    scenario.log.clear();
    EXPECT_EQ(send_pnp(pdo, minor), STATUS_NOT_SUPPORTED);
    EXPECT_THAT(scenario.log.entries(),
                ElementsAre("fdo:" + pnp_name(minor),
                            "pdo:" + pnp_name(minor) + " status=0xc00000bb info=0"));
  }
}

TEST_F(PnpPolicyTest, PowerAndSystemControlPassDown) {
  EXPECT_EQ(send_irp(pdo, IRP_MJ_POWER, IRP_MN_SET_POWER), STATUS_SUCCESS);
  EXPECT_EQ(send_irp(pdo, IRP_MJ_SYSTEM_CONTROL, 0), STATUS_SUCCESS);
  // Power and system-control requests produce no FDO log entries; only the bus logs them.
  EXPECT_THAT(scenario.log.entries(), ElementsAre("pdo:power", "pdo:system-control"));
}

TEST_F(PnpPolicyTest, RemoveWaitsForARequestInFlightAndLaterRequestsAreRefused) {
  ASSERT_EQ(send_pnp(pdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
  scenario.log.clear();
  NTSTATUS held_status = STATUS_PENDING;
  // This IOCTL blocks in the driver until ioctl_gate is set. ioctl_entered confirms the IOCTL is
  // inside before the removal starts.
  SystemThread holder([&] { held_status = send_ioctl(pdo, kIoctlHold); });
  ASSERT_EQ(scenario.ioctl_entered.wait(), STATUS_SUCCESS);

  NTSTATUS remove_status = STATUS_PENDING;
  SystemThread remover([&] { remove_status = send_pnp(pdo, IRP_MN_REMOVE_DEVICE); });
  // Virtual time moves only once every thread waits: the remover is parked in the remove lock.
  kit::delay(10 * kit::kMillisecond);
  // Nothing is logged yet: the remove handler has not run, because the remover is waiting for the
  // held request to release the remove lock.
  EXPECT_TRUE(scenario.log.entries().empty());
  EXPECT_TRUE(kit::Device::from(fdo)->remove_lock().removing());
  // Because removal is already flagged while the remover waits, a new request is refused with
  // STATUS_DELETE_PENDING.
  EXPECT_EQ(send_ioctl(pdo, kIoctlPing), STATUS_DELETE_PENDING);

  // Opening the gate lets the held request finish and release the lock, and then the removal
  // proceeds.
  scenario.ioctl_gate.set();
  holder.join();
  remover.join();
  // The removal deleted the FDO, so the pointer is dropped.
  fdo = nullptr;
  EXPECT_EQ(held_status, STATUS_SUCCESS);
  EXPECT_EQ(remove_status, STATUS_SUCCESS);
  EXPECT_THAT(scenario.log.entries(),
              ElementsAre("fdo:held request done", "fdo:remove", "pdo:remove (attached)",
                          "fdo:destroyed (detached)"));
}

}  // namespace
}  // namespace kit_test
