// The FireWire device driver as the platform loads it.
#pragma once

#include "kernel/io.h"

// The driver's DRIVER_INITIALIZE.
NTSTATUS OrvaneFirewireDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

namespace orvane {
// The hardware identifier the driver is installed for (every Kova device on the 1394 bus).
inline constexpr char kHardwareId[] = "1394\\Orvane&Kova";
}  // namespace orvane
