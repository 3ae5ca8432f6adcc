// The loaded test stack (see test_stack_fixture.h).
#include "test_stack_fixture.h"

#include "kernel/emu/Io.h"
#include "kernel/emu/Registry.h"

namespace kit_test {

void StackTest::SetUp() {
  // The service key exists before the kit driver loads, so DriverEntry can look under it for
  // Parameters.
  service_key = kernel.registry().create_service_key("KitTest");
  ASSERT_EQ(kernel.io().load_driver("KitBus", test_bus_entry, u"", &bus), STATUS_SUCCESS);
  ASSERT_EQ(kernel.io().load_driver("KitTest", kit::driver_entry<TestDriver>, service_key, &driver),
            STATUS_SUCCESS);
  // The PDO sits outside any bus relations. AddDevice is called directly, in place of the PnP
  // manager, and the device it attached is read back from AttachedDevice.
  pdo = create_test_pdo(bus, &scenario);
  ASSERT_NE(pdo, nullptr);
  ASSERT_EQ(driver->DriverExtension->AddDevice(driver, pdo), STATUS_SUCCESS);
  fdo = pdo->AttachedDevice;
  ASSERT_NE(fdo, nullptr);
  // Cleared so each test's log starts empty and does not hold "fdo:added".
  scenario.log.clear();
}

NTSTATUS StackTest::remove_device() {
  const NTSTATUS status = send_pnp(pdo, IRP_MN_REMOVE_DEVICE);
  // Cleared even when REMOVE fails, so TearDown never sends a second REMOVE.
  fdo = nullptr;
  return status;
}

void StackTest::TearDown() {
  // Teardown order: the kit device first, then the PDO, then the kit driver, then the bus driver.
  if (fdo != nullptr) remove_device();
  if (pdo != nullptr) IoDeleteDevice(pdo);
  if (driver != nullptr) kernel.io().unload_driver(driver);
  if (bus != nullptr) kernel.io().unload_driver(bus);
  KitTest::TearDown();
}

}  // namespace kit_test
