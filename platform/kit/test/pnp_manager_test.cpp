// The kit driver under the emulated PnP manager, on a PDO of the test bus: bring-up, orderly
// removal with a veto, and an unplug while a handle is open.
#include <gmock/gmock.h>

#include "kernel/emu/Io.h"
#include "kernel/emu/Pnp.h"
#include "kit/Driver.h"
#include "kit_test.h"
#include "test_stack.h"

namespace kit_test {
namespace {

using ::testing::ElementsAre;

class KitUnderPnpTest : public KitTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(pnp().install_driver("KitBus", test_bus_entry, {u"Root\\KitBus"}), STATUS_SUCCESS);
    ASSERT_EQ(pnp().install_driver("KitTest", kit::driver_entry<TestDriver>, {u"KitBus\\Child"}),
              STATUS_SUCCESS);
    root = pnp().add_root_device(u"Root\\KitBus", {u"Root\\KitBus"});
    ASSERT_NE(root, nullptr);
    bus_fdo = root->AttachedDevice;
    ASSERT_NE(bus_fdo, nullptr);
  }

  kern::PnpManager& pnp() { return kernel.pnp(); }

  // Plugs a child into the bus and waits until the PnP manager has dealt with it.
  PDEVICE_OBJECT plug() {
    PDEVICE_OBJECT pdo = plug_test_child(bus_fdo, &scenario);
    pnp().wait_idle();
    return pdo;
  }

  // The log without the bus relation queries the PnP manager sends after every start.
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    for (const std::string& entry : scenario.log.entries())
      if (entry != "fdo:relations" && entry.rfind("pdo:relations", 0) != 0 && entry != "pdo:power")
        out.push_back(entry);
    return out;
  }

  Scenario scenario;
  PDEVICE_OBJECT root = nullptr;
  PDEVICE_OBJECT bus_fdo = nullptr;
};

TEST_F(KitUnderPnpTest, BringUpStartsTheBusBeforeTheKitDevice) {
  PDEVICE_OBJECT pdo = plug();
  ASSERT_NE(pdo, nullptr);
  EXPECT_THAT(changes(), ElementsAre("fdo:added", "pdo:start", "fdo:start"));
  const std::optional<kern::DeviceNodeInfo> node = pnp().node(pdo);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->state, kern::PnpState::Started);
  EXPECT_EQ(node->driver, "KitTest");
  EXPECT_EQ(node->power, PowerDeviceD0);  // reported by AddDevice through the kit

  // A bus-specific minor code sent from outside the PnP serialisation reaches the kit's hook.
  scenario.log.clear();
  EXPECT_EQ(pnp().send_pnp(pdo, 0x87), STATUS_NOT_SUPPORTED);
  EXPECT_THAT(changes(), ElementsAre("fdo:0x87", "pdo:0x87 status=0xc00000bb info=0"));
}

TEST_F(KitUnderPnpTest, AVetoedRemovalIsCancelledAndALaterOneTearsTheStackDown) {
  PDEVICE_OBJECT pdo = plug();
  scenario.log.clear();
  scenario.fdo_query_remove_status = STATUS_DEVICE_BUSY;
  EXPECT_TRUE(pnp().request_removal(pdo));
  EXPECT_THAT(changes(), ElementsAre("fdo:query-remove", "pdo:cancel-remove", "fdo:cancel-remove"));
  EXPECT_EQ(pnp().node(pdo)->state, kern::PnpState::Started);

  scenario.log.clear();
  scenario.fdo_query_remove_status = STATUS_SUCCESS;
  EXPECT_FALSE(pnp().request_removal(pdo));
  EXPECT_THAT(changes(), ElementsAre("fdo:query-remove", "pdo:query-remove", "fdo:remove",
                                     "pdo:remove (attached)", "fdo:destroyed (detached)"));
  EXPECT_EQ(pnp().node(pdo)->state, kern::PnpState::Removed);
}

TEST_F(KitUnderPnpTest, AnUnpluggedDeviceIsRemovedOnceItsLastHandleCloses) {
  PDEVICE_OBJECT pdo = plug();
  HANDLE handle = nullptr;
  ASSERT_EQ(kernel.io().create_file(u"\\Device\\KitTest0", GENERIC_READ, 0, FILE_OPEN, 0,
                                    KernelMode, true, &handle),
            STATUS_SUCCESS);
  scenario.log.clear();
  unplug_test_child(bus_fdo, pdo);
  pnp().wait_idle();
  EXPECT_THAT(changes(), ElementsAre("fdo:surprise-removal", "pdo:surprise-removal"));

  scenario.log.clear();
  ZwClose(handle);
  pnp().wait_idle();
  EXPECT_THAT(changes(),
              ElementsAre("fdo:remove", "pdo:remove (attached)", "fdo:destroyed (detached)"));
}

}  // namespace
}  // namespace kit_test
