// What the setters share: the parameter lock and the reconfiguration request.
#include "Control.h"
#include "DeviceTable.h"

namespace orvane {

bool parameters_locked(const SystemObject& sys) {
  return sys.asio_open - sys.asio_open_no_lock != 0 || sys.wdm_streams != 0;
}

void reconfiguration_request(SystemObject& sys, bool device_changed) {
  if (sys.device_count == 0 || sys.reconfigure_pending) return;
  client_ready_clear(sys);
  client_event_set(sys, kBusNotificationConfigChanged);
  if (device_changed) client_event_set(sys, kBusNotificationDeviceChanged);
  reconfigure_queue(sys);
}

}  // namespace orvane
