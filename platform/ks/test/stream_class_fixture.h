// The stream class on a root device under the recording stub minidriver, for the class's
// tests: start, plug, remove, the pool the class holds, the one filter found.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "kernel/emu/Kernel.h"
#include "kernel/emu/Pnp.h"
#include "kernel/emu/Pool.h"
#include "ks/emu/StreamFilter.h"
#include "stub_minidriver.h"

namespace ks_test {

// Reduces a recorded call log to its commands, in call order, so tests can compare whole
// sequences.
inline std::vector<SRB_COMMAND> commands(const std::vector<StubCall>& calls) {
  std::vector<SRB_COMMAND> out;
  for (const StubCall& c : calls) out.push_back(c.command);
  return out;
}

class StreamClassTest : public ::testing::Test {
 protected:
  // The thread scope is built in the body, after the kernel member it takes already exists.
  StreamClassTest() { scope.emplace(kernel, "test"); }

  void start() {
    stub_use(&script);
    ASSERT_EQ(kernel.pnp().install_driver("StubFilter", stub_entry, {u"Test\\StubFilter"}),
              STATUS_SUCCESS);
    plug();
  }
  void plug() {
    pdo = kernel.pnp().add_root_device(u"Test\\StubFilter", {u"Test\\StubFilter"});
    ASSERT_NE(pdo, nullptr);
    kernel.pnp().wait_idle();
  }
  // Does nothing when no device is plugged, and clears pdo first, so TearDown may call it again
  // after a test already removed the device.
  void remove() {
    if (pdo == nullptr) return;
    kernel.pnp().remove_root_device(std::exchange(pdo, nullptr));
    kernel.pnp().wait_idle();
  }
  void TearDown() override {
    remove();
    // The thread scope ends before the kernel's teardown reports pool leaks, each of which fails
    // the test.
    scope.reset();
    for (const kern::PoolLeak& leak : kernel.teardown())
      ADD_FAILURE() << "pool leak: tag '" << leak.tag << "', " << leak.bytes << " bytes";
    stub_use(nullptr);
  }

  // Counts pool blocks tagged "StrC", or 0 when the tag has none, so tests can check the class
  // freed what it allocated.
  size_t class_blocks() {
    const auto usage = kernel.pool().usage_by_tag();
    const auto it = usage.find("StrC");
    return it == usage.end() ? 0 : it->second.blocks;
  }
  // Expects exactly one audio filter; with none, it returns a filter built from nullptr, which
  // callers check with valid().
  ks::StreamFilter filter() {
    std::vector<ks::StreamFilter> found = ks::StreamFilter::find(KSCATEGORY_AUDIO);
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? ks::StreamFilter(nullptr) : found.front();
  }

  kern::Kernel kernel;
  std::optional<kern::ThreadScope> scope;
  StubScript script;
  PDEVICE_OBJECT pdo = nullptr;
};

}  // namespace ks_test
