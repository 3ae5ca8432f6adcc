// The control device's device I/O control codes and its six bus notification events. Every code
// has device type 0x22, METHOD_BUFFERED and FILE_ANY_ACCESS: input and output share one system
// buffer of the larger of the two lengths.
#pragma once

#include <cstdint>

namespace kova {

constexpr uint32_t control_code(uint32_t function) {
  return (0x22u << 16) | (function << 2);  // FILE_ANY_ACCESS, METHOD_BUFFERED
}

inline constexpr uint32_t kIoctlBusClientsGet = 0x222104;
inline constexpr uint32_t kIoctlAsioBufferSizeSet = 0x222108;
inline constexpr uint32_t kIoctlAsioBufferSizeGet = 0x22210C;
inline constexpr uint32_t kIoctlAsioOpen = 0x222404;
inline constexpr uint32_t kIoctlAsioBuffersCreate = 0x222408;
inline constexpr uint32_t kIoctlAsioBuffersDispose = 0x22240C;
inline constexpr uint32_t kIoctlAsioStart = 0x222410;
inline constexpr uint32_t kIoctlAsioStop = 0x222414;
inline constexpr uint32_t kIoctlAsioClose = 0x222418;
inline constexpr uint32_t kIoctlAsioInfoGet = 0x22241C;
inline constexpr uint32_t kIoctlVersionGet = 0x222424;
inline constexpr uint32_t kIoctlDeviceOhciRead = 0x222450;
inline constexpr uint32_t kIoctlDeviceOhciWrite = 0x222454;
inline constexpr uint32_t kIoctlBusStateGet = 0x222484;
inline constexpr uint32_t kIoctlBusNotificationsSet = 0x22248C;
inline constexpr uint32_t kIoctlDeviceStatusGet = 0x222490;
inline constexpr uint32_t kIoctlDeviceNicknameSet = 0x2224C8;
inline constexpr uint32_t kIoctlAsioSampleRateSet = 0x2224CC;
inline constexpr uint32_t kIoctlAsioSampleRateCheck = 0x2224D0;
inline constexpr uint32_t kIoctlBusWdmEnableSet = 0x2224D4;
inline constexpr uint32_t kIoctlBusWdmEnableGet = 0x2224D8;
inline constexpr uint32_t kIoctlBusBufferSizeSet = 0x2224DC;
inline constexpr uint32_t kIoctlBusClockSourceSet = 0x2224E0;
inline constexpr uint32_t kIoctlBusSampleRateSet = 0x2224E4;
inline constexpr uint32_t kIoctlBusMasterSet = 0x222500;
inline constexpr uint32_t kIoctlDeviceDisabledSet = 0x222504;
inline constexpr uint32_t kIoctlBusCountersGet = 0x222508;
inline constexpr uint32_t kIoctlBusOperationModeSet = 0x22250C;
inline constexpr uint32_t kIoctlBusOperationModeGet = 0x222510;
inline constexpr uint32_t kIoctlBusNotificationsGet = 0x222514;
inline constexpr uint32_t kIoctlBusSpeakerConfigGet = 0x222518;
inline constexpr uint32_t kIoctlBusSpeakerConfigSet = 0x22251C;
inline constexpr uint32_t kIoctlBusChannelsGet = 0x222520;
inline constexpr uint32_t kIoctlBusSpeakerMapGet = 0x222524;
inline constexpr uint32_t kIoctlBusSpeakerMapSet = 0x222540;
inline constexpr uint32_t kIoctlBusAc3RouteSet = 0x222550;
inline constexpr uint32_t kIoctlBusBufferSizeMinGet = 0x22255C;
inline constexpr uint32_t kIoctlBusCountersClear = 0x222560;

static_assert(control_code(0x841) == kIoctlBusClientsGet);
static_assert(control_code(0x958) == kIoctlBusCountersClear);

// The six events a notification client registers, by index in BUS_NOTIFICATIONS.
enum BusNotification : uint32_t {
  kBusNotificationDeviceArrived = 0,   // auto-reset
  kBusNotificationDeviceRemoved = 1,   // auto-reset
  kBusNotificationBusReset = 2,        // auto-reset
  kBusNotificationConfigChanged = 3,   // auto-reset
  kBusNotificationInterfaceReady = 4,  // manual-reset, created set
  kBusNotificationDeviceChanged = 5,   // auto-reset
};
inline constexpr uint32_t kBusNotificationEvents = 6;

}  // namespace kova
