// Opening the control device: retries while the driver is busy or reconfiguring, the version
// check and the registration of the six events.
#include "bus_impl.h"
#include "kova/version.h"
#include "lock.h"
#include "pal.h"

namespace vesk::kova {

namespace {
constexpr const char* kOpen = "vesk::kova::bus_impl::open";

// Opens the control device for reading and writing with share mode 0.
HANDLE open_control_device() {
  return CreateFileA(kControlDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0,
                     nullptr);
}
}  // namespace

void bus_impl::open(open_attempts attempts) {
  lock_guard guard(this);
  // Any earlier handle is closed first, so a failed open leaves bus_ invalid and driver_open
  // false.
  close();
  SetLastError(ERROR_SUCCESS);
  const std::uint32_t time = pal::time();
  bus_ = open_control_device();
  control_device_missing_ = false;
  while (bus_ == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // Busy and general failure mean a device that refuses for now, so open retries. Any other
    // error marks the control device as missing.
    if (error != ERROR_GEN_FAILURE && error != ERROR_BUSY) {
      control_device_missing_ = true;
      raise<xptn_driver_access>(kOpen, "true");
    }
    const std::uint32_t elapsed = pal::time() - time;
    // A single attempt fails as a device error at once. Otherwise it retries every 100 ms for up
    // to 50000 ms, reporting elapsed percent with kProgressDriverOpen; 25000 ms reports 50.
    if (attempts == open_attempts::once || elapsed > kVESK_KOVA_DRIVER_OPEN_TIMEOUT)
      raise<xptn_device>(kOpen, "pal::time()-time > kVESK_KOVA_DRIVER_OPEN_TIMEOUT");
    progress(std::uint32_t(std::uint64_t(elapsed) * 100 / kVESK_KOVA_DRIVER_OPEN_TIMEOUT),
             kProgressDriverOpen);
    pal::sleep(100);
    bus_ = open_control_device();
  }

  DWORD bytes = 0;
  // Sent directly, so it neither waits for interface ready nor retries. Only the bits under the
  // compatibility mask must match; a failed call or a mismatch raises xptn_driver_version.
  if (!DeviceIoControl(bus_, ::kova::kIoctlVersionGet, nullptr, 0, &driver_version_,
                       sizeof driver_version_, &bytes, nullptr) ||
      ((driver_version_ & kVESK_KOVA_VERSION_MASK_COMPATIBILITY) !=
       (kVESK_KOVA_VERSION32 & kVESK_KOVA_VERSION_MASK_COMPATIBILITY)))
    raise<xptn_driver_version>(
        kOpen,
        "!::DeviceIoControl(m_hBus, kIoctlVersionGet, NULL, 0, &m_driver_version, sizeof "
        "m_driver_version, &bytes, NULL) || ((m_driver_version & "
        "kVESK_KOVA_VERSION_MASK_COMPATIBILITY) != (kVESK_KOVA_VERSION32 & "
        "kVESK_KOVA_VERSION_MASK_COMPATIBILITY))");

  // Each event handle goes to the driver as a 32-bit number, in event-index order. This
  // registration is what lets the driver set the events the notification thread waits on.
  BUS_NOTIFICATIONS notification{};
  for (std::uint32_t i = 0; i < ::kova::kBusNotificationEvents; ++i)
    notification.events[i] = std::uint32_t(reinterpret_cast<std::uintptr_t>(events_[i]));
  if (!DeviceIoControl(bus_, ::kova::kIoctlBusNotificationsSet, &notification,
                       sizeof notification, nullptr, 0, &bytes, nullptr))
    raise<xptn_driver_access>(kOpen,
                              "!::DeviceIoControl(m_hBus, kIoctlBusNotificationsSet, "
                              "&notification, sizeof notification, 0, NULL, &bytes, NULL)");
}

}  // namespace vesk::kova
