// A stub adapter's device started as a root device, and its first render filter as the user
// process finds it, for the tests that reach a port as applications do; each port's fixture sets
// its stub's script first and checks it after stop_adapter.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "kernel/emu/Pnp.h"
#include "ksapp/ksapp.h"
#include "win32/sync.h"
#include "win32_fixture.h"

namespace ks_test {

class AdapterUserTest : public Win32Test {
 protected:
  // Installs `service` for the root device `id`, adds that device and finds the first render
  // filter; a failure is fatal to the caller (wrap the call in ASSERT_NO_FATAL_FAILURE).
  void start_adapter(const std::string& service, PDRIVER_INITIALIZE entry,
                     const std::u16string& id) {
    as_kernel([&] {
      ASSERT_EQ(kernel.pnp().install_driver(service, entry, {id}), STATUS_SUCCESS);
      pdo = kernel.pnp().add_root_device(id, {id});
      kernel.pnp().wait_idle();
    });
    ASSERT_NE(pdo, nullptr);
    filter = ksapp::Filter::find(KSCATEGORY_RENDER, "");
    ASSERT_NE(filter, nullptr);
  }
  // Lets go of the filter, removes the device and tears the machine down.
  void stop_adapter() {
    filter.reset();
    Sleep(20);  // a finished request's last file reference goes from a worker
    remove();
    Win32Test::TearDown();
  }
  void remove() {
    if (pdo == nullptr) return;
    as_kernel([&] {
      kernel.pnp().remove_root_device(std::exchange(pdo, nullptr));
      kernel.pnp().wait_idle();
    });
  }

  PDEVICE_OBJECT pdo = nullptr;
  std::unique_ptr<ksapp::Filter> filter;
};

}  // namespace ks_test
