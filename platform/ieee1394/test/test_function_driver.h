// A tiny function driver for the 1394 device PDOs, installed on "1394\Orvane&Kova". It passes
// PnP down, records what the bus driver tells it, and lets a test send IRBs through its stack as
// a real function driver would.
#pragma once

#include <vector>

#include "ieee1394/1394.h"
#include "kernel/io.h"

namespace kern {
class Kernel;
}

namespace testfn {

inline constexpr char kService[] = "KovaTestFn";

struct TestFdo {
  PDEVICE_OBJECT self;
  PDEVICE_OBJECT lower;
  PDEVICE_OBJECT pdo;
  volatile LONG bus_resets;      // IRP_MN_BUS_RESET seen
  KIRQL bus_reset_irql;          // at the last one
  bool bus_reset_on_pnp_thread;  // the last one came on the PnP manager's thread
  bool started;
  bool surprise_removed;
  bool removed;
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
