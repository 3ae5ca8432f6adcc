// Control side of the emulated 1394 bus driver: how a machine installs it and waits for it.
#pragma once

#include "kernel/io.h"

namespace kern {
class Kernel;
}

namespace ieee1394 {

inline constexpr char kBusServiceName[] = "Ieee1394Bus";
inline constexpr char16_t kBusDeviceId[] = u"ROOT\\1394BUS";

// The driver's entry point (DRIVER_INITIALIZE). Fails with STATUS_NO_SUCH_DEVICE when the machine
// has no controller registered.
NTSTATUS BusDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

// Installs the driver with the machine's PnP manager and brings up its root-enumerated node.
// Returns the root PDO (null on failure). The controller must be registered first.
PDEVICE_OBJECT install_bus_driver(kern::Kernel& kernel);

// Waits (a platform wait) until no bus-reset work of the driver is queued or running. Returns at
// once when the driver has no bus.
void wait_for_reset_work(kern::Kernel& kernel);

// Fault knob: TALK, LISTEN, STOP, ATTACH_BUFFERS and DETACH_BUFFERS return STATUS_PENDING and are
// carried out and completed `delay_100ns` later from a DPC, as a real bus driver may do; 0 (the
// default) finishes them before the dispatch routine returns. False when the machine has no bus.
bool set_isoch_request_delay(kern::Kernel& kernel, int64_t delay_100ns);

}  // namespace ieee1394
