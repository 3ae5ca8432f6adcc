// A machine per test with the fake bus and one class driver installed, the bus plugged and
// unplugged as a root device, and a leak check at the end. Each driver's fixture adds its child
// and its own ways of reaching the driver.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/emu/Kernel.h"
#include "kernel/emu/Pnp.h"
#include "kernel/emu/Pool.h"
#include "test_support/fake_bus.h"

namespace orvane::testing {

class FakeBusTest : public ::testing::Test {
 protected:
  // `bus` names the fake bus's service; its root device is "Root\<bus>".
  FakeBusTest(kern::KernelOptions options, std::string bus)
      : kernel(options), bus_(std::move(bus)), bus_id_(u"Root\\" + widen(bus_)) {
    scope.emplace(kernel, "test");
  }

  // Installs the fake bus and the class driver `service` for the child `ids` (the child is set
  // with the fake's own use call first).
  void install_drivers(const std::string& service, PDRIVER_INITIALIZE entry,
                       std::vector<std::u16string> ids) {
    ASSERT_EQ(kernel.pnp().install_driver(bus_, fake_bus_entry, {bus_id_}), STATUS_SUCCESS);
    ASSERT_EQ(kernel.pnp().install_driver(service, entry, std::move(ids)), STATUS_SUCCESS);
  }
  void plug() {
    root = kernel.pnp().add_root_device(bus_id_, {bus_id_});
    ASSERT_NE(root, nullptr);
    kernel.pnp().wait_idle();
  }
  void unplug() {
    if (root == nullptr) return;
    kernel.pnp().remove_root_device(std::exchange(root, nullptr));
    kernel.pnp().wait_idle();
  }
  void TearDown() override {
    unplug();
    scope.reset();
    for (const kern::PoolLeak& leak : kernel.teardown())
      ADD_FAILURE() << "pool leak: tag '" << leak.tag << "', " << leak.bytes << " bytes";
    fake_bus_use(nullptr);
  }

  // The pool blocks held under `tag`.
  size_t blocks(const char* tag) {
    const auto usage = kernel.pool().usage_by_tag();
    const auto it = usage.find(tag);
    return it == usage.end() ? 0 : it->second.blocks;
  }

  kern::Kernel kernel;
  std::optional<kern::ThreadScope> scope;
  PDEVICE_OBJECT root = nullptr;

 private:
  static std::u16string widen(const std::string& text) { return {text.begin(), text.end()}; }

  const std::string bus_;
  const std::u16string bus_id_;
};

}  // namespace orvane::testing
