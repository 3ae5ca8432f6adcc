// Bus settings (placeholder until their handlers land).
#include "Control.h"

namespace orvane {

// Each handler here reads nothing from the request and changes no state; every call returns
// STATUS_NOT_IMPLEMENTED.
NTSTATUS buffer_size_set(SystemObject&, ControlRequest&) {
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS buffer_size_min_get(SystemObject&, ControlRequest&) {
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS wdm_enable_set(SystemObject&, ControlRequest&) {
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS wdm_enable_get(SystemObject&, ControlRequest&) {
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS operation_mode_set(SystemObject&, ControlRequest&) {
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS operation_mode_get(SystemObject&, ControlRequest&) {
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS speaker_config_get(SystemObject&, ControlRequest&) {
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS speaker_config_set(SystemObject&, ControlRequest&) {
  return STATUS_NOT_IMPLEMENTED;
}
// Clock source, sample rate and master requests are refused the same way, so a caller sees the
// request fail and no setting move.
NTSTATUS clock_source_set(SystemObject&, ControlRequest&) {
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS sample_rate_set(SystemObject&, ControlRequest&) {
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS master_set(SystemObject&, ControlRequest&) {
  return STATUS_NOT_IMPLEMENTED;
}

}  // namespace orvane
