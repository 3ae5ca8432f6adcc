// Device settings, routing and notification clients (placeholder until their handlers land).
#include "Control.h"

namespace orvane {

NTSTATUS device_disabled_set(SystemObject&, ControlRequest&) {
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS device_nickname_set(SystemObject&, ControlRequest&) {
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS speaker_map_set(SystemObject&, ControlRequest&) {
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS ac3_route_set(SystemObject&, ControlRequest&) {
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS bus_notifications_set(SystemObject&, ControlRequest&) {
  return STATUS_NOT_IMPLEMENTED;
}

}  // namespace orvane
