// Bus and device records (placeholder until their handlers land).
#include "Control.h"

namespace orvane {

NTSTATUS bus_clients_get(SystemObject&, ControlRequest&) {
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS version_get(SystemObject&, ControlRequest&) {
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS bus_state_get(SystemObject&, ControlRequest&) {
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS device_status_get(SystemObject&, ControlRequest&) {
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS bus_counters_get(SystemObject&, ControlRequest&) {
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS bus_counters_clear(SystemObject&, ControlRequest&) {
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS bus_notifications_get(SystemObject&, ControlRequest&) {
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS bus_channels_get(SystemObject&, ControlRequest&) {
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS bus_speaker_map_get(SystemObject&, ControlRequest&) {
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS device_ohci_read(SystemObject&, ControlRequest&) {
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS device_ohci_write(SystemObject&, ControlRequest&) {
  return STATUS_NOT_IMPLEMENTED;
}

}  // namespace orvane
