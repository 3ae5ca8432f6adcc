/*
 * Copies the slot, guid64, model, model instance, state and PDO of each occupied device slot into
 * a list; a null object, a driver that is not a FirewireDriver, or no control device gives an
 * empty list.
 */
#include "orvane/Inspect.h"

#include "ControlDevice.h"
#include "FirewireDriver.h"

namespace orvane {

std::vector<DeviceSnapshot> snapshot_devices(PDRIVER_OBJECT object) {
  std::vector<DeviceSnapshot> out;
  auto* driver = object ? dynamic_cast<FirewireDriver*>(kit::Driver::from(object)) : nullptr;
  if (driver == nullptr || driver->control() == nullptr) return out;
  const SystemObject& sys = driver->control()->sys();
  for (ULONG slot = 0; slot < kDevices; ++slot) {
    const DEVICE_RECORD& r = sys.devices[slot];
    if (r.target == nullptr) continue;
    out.push_back({slot, r.guid64, r.model, r.model_instance, r.state, r.pdo});
  }
  return out;
}

}  // namespace orvane
