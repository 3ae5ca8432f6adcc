// Shared pieces of the kit's tests: a machine per test with a leak check, platform threads, and
// IRPs sent the way the PnP manager and the I/O manager send them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "kernel/emu/Kernel.h"
#include "kernel/wdm.h"

namespace kit_test {

// The test's thread joins a fresh machine; TearDown leaves it, tears the kernel down and expects
// every pool block to be gone (drivers a test loads, it unloads).
class KitTest : public ::testing::Test {
 protected:
  explicit KitTest(kern::KernelOptions options = {}) : kernel(std::move(options)) {
    scope.emplace(kernel, "test");
  }
  void TearDown() override;

  // Live blocks under the kit's tag "Wdm ".
  size_t kit_blocks() const;

  kern::Kernel kernel;
  std::optional<kern::ThreadScope> scope;
};

// A platform thread running `body`; the destructor joins it through a platform wait.
class SystemThread {
 public:
  explicit SystemThread(std::function<void()> body);
  ~SystemThread() { join(); }
  SystemThread(const SystemThread&) = delete;
  SystemThread& operator=(const SystemThread&) = delete;
  void join();

 private:
  std::function<void()> body_;
  PVOID thread_ = nullptr;
};

// A synchronous IRP to the top of `device`'s stack from the calling thread, built like the PnP
// manager's: status preset (STATUS_NOT_SUPPORTED for PnP), freed by the sender.
NTSTATUS send_irp(PDEVICE_OBJECT device, UCHAR major, UCHAR minor,
                  const std::function<void(PIO_STACK_LOCATION)>& setup = {},
                  ULONG_PTR* information = nullptr);
NTSTATUS send_pnp(PDEVICE_OBJECT device, UCHAR minor, ULONG_PTR* information = nullptr);
NTSTATUS send_ioctl(PDEVICE_OBJECT device, ULONG code, ULONG_PTR* information = nullptr);

}  // namespace kit_test
