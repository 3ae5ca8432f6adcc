// The Win32 fixture with the PnP test bus and its function driver: widgets plugged and unplugged
// by the test, each enabling an interface of testbus::kWidgetInterface while started.
#pragma once

#include "kernel/emu/Pnp.h"
#include "testbus_function.h"
#include "win32_fixture.h"

class PnpWin32Test : public Win32Test {
 protected:
  void SetUp() override {
    as_kernel([&] {
      testbus::attach_bench(kernel, "TestBus", bench);
      testbus::attach_bench(kernel, "TestFunc", bench);
      ASSERT_EQ(kernel.pnp().install_driver("TestBus", testbus::bus_driver_entry, {u"Root\\TestBus"}),
                STATUS_SUCCESS);
      ASSERT_EQ(kernel.pnp().install_driver("TestFunc", testbus::function_driver_entry,
                                            {u"TestBus\\Widget"}),
                STATUS_SUCCESS);
      bus_pdo = kernel.pnp().add_root_device(u"Root\\TestBus", {u"Root\\TestBus"}, {}, u"Test bus");
      ASSERT_NE(bus_pdo, nullptr);
    });
  }
  void TearDown() override {
    // The devices go before their drivers are unloaded.
    if (bus_pdo != nullptr)
      as_kernel([&] {
        kernel.pnp().remove_root_device(bus_pdo);
        kernel.pnp().wait_idle();
      });
    Win32Test::TearDown();
  }

  PDEVICE_OBJECT plug(const char* serial) {
    return as_kernel([&] {
      PDEVICE_OBJECT pdo = testbus::plug(bench, {serial});
      kernel.pnp().wait_idle();
      return pdo;
    });
  }
  void unplug(PDEVICE_OBJECT pdo) {
    as_kernel([&] {
      testbus::unplug(bench, pdo);
      kernel.pnp().wait_idle();
    });
  }

  testbus::Bench bench;
  PDEVICE_OBJECT bus_pdo = nullptr;
};
