// A tiny function driver for the 1394 device PDOs, installed on "1394\Orvane&Kova". It passes
// PnP down, records what the bus driver tells it, and lets a test send IRBs through its stack as
// a real function driver would.
#pragma once

#include <atomic>
#include <vector>

#include "ieee1394/1394.h"
#include "kernel/io.h"

namespace kern {
class Kernel;
}

namespace testfn {

inline constexpr char kService[] = "KovaTestFn";

// What the PnP handlers record is atomic: bus resets arrive from the bus driver's work items,
// several at a time, while the test reads.
struct TestFdo {
  PDEVICE_OBJECT self = nullptr;
  PDEVICE_OBJECT lower = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  std::atomic<LONG> bus_resets{0};                   // IRP_MN_BUS_RESET seen
  std::atomic<KIRQL> bus_reset_irql{PASSIVE_LEVEL};  // at the last one
  std::atomic<bool> bus_reset_on_pnp_thread{false};  // the last one came on the PnP thread
  std::atomic<bool> started{false};
  std::atomic<bool> surprise_removed{false};
  std::atomic<bool> removed{false};
};

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);
// Installs the driver; nodes already present are bound at once.
void install(kern::Kernel& kernel);
// The test FDOs on the machine's 1394 device stacks, in device-tree order.
std::vector<TestFdo*> attached(kern::Kernel& kernel);
// Sends `irb` down `fdo`'s stack as IOCTL_1394_CLASS and waits for it.
NTSTATUS send_irb(TestFdo& fdo, IRB& irb);
// A kernel handle on the stack `pdo` is the bottom of: while it is open, the PnP manager holds
// that stack's REMOVE back. Null when the open failed.
HANDLE open_stack(PDEVICE_OBJECT pdo);

}  // namespace testfn
