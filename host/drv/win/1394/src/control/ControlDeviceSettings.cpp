// Per-device settings: the disabled state and the nickname of a slot.
#include <cstring>

#include "Control.h"
#include "Settings.h"
#include "kova/registers.h"

namespace orvane {

// Only the two stored states may be asked for, and only for a slot with a device in it. A slot
// that is not active and stays so changes at once; anything to or from active takes a
// reconfiguration, which reads the state back from the registry.
NTSTATUS device_disabled_set(SystemObject& sys, ControlRequest& request) {
  const DEVICE_INFO& info = request.as<DEVICE_INFO>();
  const ULONG idx = info.idx;
  const ULONG state = info.state;
  if (idx >= kDevices) return STATUS_INVALID_PARAMETER;
  if (state != kDeviceStateActive && state != kDeviceStateDisabled) return STATUS_INVALID_PARAMETER;
  DEVICE_RECORD& record = sys.devices[idx];
  // A surprise-removed device keeps its record until the removal completes; it is not there.
  if (record.target == nullptr || record.state == kDeviceStateRemoved)
    return STATUS_INVALID_PARAMETER;
  if (!NT_SUCCESS(settings_device_state_write(sys.service_path, record.guid64, state)))
    return STATUS_UNSUCCESSFUL;
  if (record.state != kDeviceStateActive && state != kDeviceStateActive) {
    record.state = state;
    return STATUS_SUCCESS;
  }
  reconfiguration_request(sys);
  return STATUS_SUCCESS;
}

// The nickname field is the last 64 bytes of the record: when it holds no zero byte it is a
// 64-character nickname, terminated here, since nothing past the record may be read.
NTSTATUS device_nickname_set(SystemObject& sys, ControlRequest& request) {
  DEVICE_NICKNAME& nickname = request.as<DEVICE_NICKNAME>();
  const ULONG idx = nickname.idx;
  if (idx >= kDevices) return STATUS_INVALID_PARAMETER;
  char text[kKovaNicknameBytes + 1] = {};
  std::memcpy(text, nickname.nickname, kKovaNicknameBytes);

  DEVICE_RECORD& record = sys.devices[idx];
  char name[kSettingNameBytes];
  name_nickname(name, record.guid64);
  if (!NT_SUCCESS(settings_write_string(sys.service_path, name, text))) return STATUS_UNSUCCESSFUL;
  std::memcpy(record.global + kKovaGlobalNickname, nickname.nickname, kKovaNicknameBytes);
  const NTSTATUS status = device_list_copy(sys, &nickname.device_count, nickname.devices);
  reconfiguration_request(sys);
  return status;
}

}  // namespace orvane
