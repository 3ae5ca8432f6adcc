// A look into a loaded OrvaneFirewire for tools and tests: what its device table holds. Takes no
// lock; read it while the machine is quiet.
#pragma once

#include <cstdint>
#include <vector>

#include "kernel/io.h"

namespace orvane {

struct DeviceSnapshot {
  uint32_t slot;
  uint64_t guid;
  uint32_t model;
  uint32_t model_instance;
  uint32_t state;
  PDEVICE_OBJECT pdo;
};

// Empty when the driver is not loaded or has no control device.
std::vector<DeviceSnapshot> snapshot_devices(PDRIVER_OBJECT driver);

}  // namespace orvane
