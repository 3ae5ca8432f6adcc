// The clock source and the clock master chosen by the user.
#include "Control.h"
#include "DeviceRecord.h"
#include "Settings.h"

namespace orvane {

NTSTATUS clock_source_set(SystemObject& sys, ControlRequest& request) {
  const ULONG source = request.u32();
  if (source >= kClockSources) return STATUS_INVALID_PARAMETER;
  // The source belongs to the master running now: keep that master. With none active the stored
  // choice stays, rather than being overwritten with an empty slot's GUID.
  if (sys.master_slot < kDevices && device_active(sys.devices[sys.master_slot]))
    settings_write_binary(sys.service_path, kSettingMasterGuid,
                          sys.devices[sys.master_slot].guid64);
  if (!NT_SUCCESS(settings_write(sys.service_path, kSettingClockSource, source)))
    return STATUS_UNSUCCESSFUL;
  reconfiguration_request(sys, true);
  return STATUS_SUCCESS;
}

NTSTATUS master_set(SystemObject& sys, ControlRequest& request) {
  if (parameters_locked(sys)) return STATUS_UNSUCCESSFUL;
  const ULONGLONG guid = ULONGLONG(request.u32(1)) << 32 | request.u32(0);
  ULONGLONG stored = 0;
  if (!NT_SUCCESS(settings_read_binary(sys.service_path, kSettingMasterGuid, &stored)))
    return STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(settings_write_binary(sys.service_path, kSettingMasterGuid, guid)))
    return STATUS_UNSUCCESSFUL;
  // A new master starts on its own clock.
  const NTSTATUS status =
      settings_write(sys.service_path, kSettingUseInternalClock, guid != stored ? 1 : 0);
  if (!NT_SUCCESS(status)) return status;
  sys.children_rebuild = 1;
  reconfiguration_request(sys);
  return status;
}

}  // namespace orvane
