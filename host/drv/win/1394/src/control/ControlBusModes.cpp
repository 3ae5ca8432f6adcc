// The WDM switch, the operation mode and the speaker configuration: locked settings that also
// rebuild the child nodes.
#include "Control.h"
#include "Settings.h"

namespace orvane {

namespace {

const char* speaker_config_name(ULONG output) {
  return output != 0 ? kSettingOutSpeakerConfig : kSettingInSpeakerConfig;
}

}  // namespace

// The value itself is not range-checked; any ULONG is stored.
NTSTATUS wdm_enable_set(SystemObject& sys, ControlRequest& request) {
  if (parameters_locked(sys)) return STATUS_UNSUCCESSFUL;
  // No comparison with the stored value: every accepted request rebuilds.
  if (!NT_SUCCESS(settings_write(sys.service_path, kSettingWdmEnable, request.u32())))
    return STATUS_UNSUCCESSFUL;
  sys.children_rebuild = 1;
  reconfiguration_request(sys);
  return STATUS_SUCCESS;
}

NTSTATUS wdm_enable_get(SystemObject& sys, ControlRequest& request) {
  ULONG value = kDefaultWdmEnable;
  if (!NT_SUCCESS(settings_read(sys.service_path, kSettingWdmEnable, &value, kDefaultWdmEnable)))
    return STATUS_UNSUCCESSFUL;
  request.set_u32(value);
  return STATUS_SUCCESS;
}

// Only modes 0 to 3 pass, the four columns latency_adjust knows.
NTSTATUS operation_mode_set(SystemObject& sys, ControlRequest& request) {
  const ULONG mode = request.u32();
  if (mode >= 4) return STATUS_UNSUCCESSFUL;
  // A failed read leaves the default, which is what the next rebuild would use too.
  ULONG stored = kDefaultOperationMode;
  settings_read(sys.service_path, kSettingOperationMode, &stored, kDefaultOperationMode);
  if (mode == stored) return STATUS_SUCCESS;
  // Checked after the comparison, so re-sending the stored mode succeeds even while parameters are
  // locked.
  if (parameters_locked(sys)) return STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(settings_write(sys.service_path, kSettingOperationMode, mode)))
    return STATUS_UNSUCCESSFUL;
  // A switch to a nonzero mode can lift the stored buffer size to min_buffer_size; if this fails
  // the new mode stays written but no rebuild is requested.
  const NTSTATUS raised = buffer_size_raise(sys);
  if (!NT_SUCCESS(raised)) return STATUS_UNSUCCESSFUL;
  sys.children_rebuild = 1;
  reconfiguration_request(sys);
  return raised;
}

NTSTATUS operation_mode_get(SystemObject& sys, ControlRequest& request) {
  ULONG mode = kDefaultOperationMode;
  if (!NT_SUCCESS(
          settings_read(sys.service_path, kSettingOperationMode, &mode, kDefaultOperationMode)))
    return STATUS_UNSUCCESSFUL;
  request.set_u32(mode);
  return STATUS_SUCCESS;
}

// Any read failure is reported as STATUS_UNSUCCESSFUL, with mask preset to the default first.
NTSTATUS speaker_mask_read(SystemObject& sys, ULONG output, ULONG* mask) {
  *mask = kDefaultSpeakerConfig;
  return NT_SUCCESS(settings_read(sys.service_path, speaker_config_name(output), mask,
                                  kDefaultSpeakerConfig))
             ? STATUS_SUCCESS
             : STATUS_UNSUCCESSFUL;
}

NTSTATUS speaker_config_get(SystemObject& sys, ControlRequest& request) {
  SPEAKER_CONFIG& record = request.as<SPEAKER_CONFIG>();
  // record.output picks the side, and the mask is read straight into the request.
  return speaker_mask_read(sys, record.output, &record.mask);
}

NTSTATUS speaker_config_set(SystemObject& sys, ControlRequest& request) {
  if (parameters_locked(sys)) return STATUS_UNSUCCESSFUL;
  const SPEAKER_CONFIG& record = request.as<SPEAKER_CONFIG>();
  // The lock is checked here because speaker_config_apply has no lock check of its own.
  return speaker_config_apply(sys, record.mask, record.output);
}

NTSTATUS speaker_config_apply(SystemObject& sys, ULONG mask, ULONG output) {
  ULONG stored = kDefaultSpeakerConfig;
  if (!NT_SUCCESS(speaker_mask_read(sys, output, &stored))) return STATUS_UNSUCCESSFUL;
  // An unchanged mask skips the write and the rebuild; a failed read of the stored mask writes
  // nothing.
  if (mask == stored) return STATUS_SUCCESS;
  if (!NT_SUCCESS(settings_write(sys.service_path, speaker_config_name(output), mask)))
    return STATUS_UNSUCCESSFUL;
  sys.children_rebuild = 1;
  reconfiguration_request(sys);
  return STATUS_SUCCESS;
}

}  // namespace orvane
