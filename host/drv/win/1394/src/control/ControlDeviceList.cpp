// The device list the bus-state and nickname records carry.
#include <cstring>

#include "Control.h"
#include "kova/registers.h"

namespace orvane {

// Packs each slot that has a target and is not removed into `devices` from index 0, so `idx` keeps
// the real slot number; `*count` ends as the number of entries written, never above kDevices.
NTSTATUS device_list_copy(SystemObject& sys, uint32_t* count, DEVICE_INFO (&devices)[kDevices]) {
  *count = 0;
  for (ULONG slot = 0; slot < kDevices; ++slot) {
    const DEVICE_RECORD& record = sys.devices[slot];
    if (record.target == nullptr || record.state == kDeviceStateRemoved) continue;
    DEVICE_INFO& info = devices[(*count)++];
    std::memset(&info, 0, sizeof(info));
    std::memcpy(info.nickname, record.global + kKovaGlobalNickname, sizeof(info.nickname));
    info.state = record.state;
    info.guid64 = record.guid64;
    info.idx = slot;
  }
  return STATUS_SUCCESS;
}

}  // namespace orvane
