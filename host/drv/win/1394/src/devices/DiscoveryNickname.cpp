// The device nickname against the registry: "KOVAII %016I64x" under the service key overrides the
// text stored in the device, and is created from it when missing.
#include <cstring>

#include "Discovery.h"
#include "Settings.h"
#include "kova/registers.h"

namespace orvane {

NTSTATUS nickname_sync(SystemObject& sys, DEVICE_RECORD& record) {
  char name[kSettingNameBytes];
  name_nickname(name, record.guid64);
  UCHAR* cached = record.global + kKovaGlobalNickname;

  // One character more than a nickname holds, so that a longer value shows as one.
  char stored[kNicknameBytes + 2];
  const NTSTATUS status = settings_read_string(sys.service_path, name, stored, sizeof(stored));
  if (NT_SUCCESS(status)) {
    const size_t length = std::strlen(stored);
    // Longer than a nickname: unusable, like any failed read; the device's text stands.
    if (length <= kNicknameBytes) {
      std::memset(cached, 0, kNicknameBytes);
      std::memcpy(cached, stored, length);
    }
    return STATUS_SUCCESS;
  }
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
    const std::string_view device = cached_nickname(record);
    char text[kNicknameBytes + 1] = {};
    std::memcpy(text, device.data(), device.size());
    // A value that cannot be stored now is tried again at the next discovery; the device's own
    // nickname serves meanwhile.
    settings_write_string(sys.service_path, name, text);
  }
  return STATUS_SUCCESS;
}

}  // namespace orvane
