// A machine with the test stack loaded: the bus driver, one PDO and the kit driver's device on it.
#pragma once

#include "kit_test.h"
#include "test_stack.h"

namespace kit_test {

class StackTest : public KitTest {
 protected:
  void SetUp() override;
  // Removes the kit device if the test has not, deletes the PDO, unloads both drivers.
  void TearDown() override;

  TestDriver* test_driver() { return static_cast<TestDriver*>(kit::Driver::from(driver)); }
  // Sends REMOVE; afterwards the kit device is gone.
  NTSTATUS remove_device();

  Scenario scenario;
  std::u16string service_key;
  PDRIVER_OBJECT bus = nullptr;
  PDRIVER_OBJECT driver = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  PDEVICE_OBJECT fdo = nullptr;  // null once removed
};

}  // namespace kit_test
