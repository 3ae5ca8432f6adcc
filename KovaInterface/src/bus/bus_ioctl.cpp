// Every control code the library sends: the wait for the driver by code group, the retry windows
// and the mapping of the driver's failures to the library's classes.
#include "bus_impl.h"
#include "pal.h"

namespace vesk::kova {

namespace {
// Every raise in this file names this method as the place of failure.
constexpr const char* kIoctl = "vesk::kova::bus_impl::ioctl";

// OHCI register reads and writes skip the wait for interface ready, and on an unlisted error they
// retry for a short window instead of failing at once.
bool is_register_request(std::uint32_t code) {
  return code == ::kova::kIoctlDeviceOhciRead || code == ::kova::kIoctlDeviceOhciWrite;
}

// Codes that make the driver reconfigure: sending one clears the ready event, so ready_wait blocks
// until a configuration-change reaction sets it again. These codes are sent without waiting for
// interface ready.
bool is_parameter_change(std::uint32_t code) {
  switch (code) {
    case ::kova::kIoctlBusNotificationsSet:
    case ::kova::kIoctlDeviceNicknameSet:
    case ::kova::kIoctlBusWdmEnableSet:
    case ::kova::kIoctlBusBufferSizeSet:
    case ::kova::kIoctlBusClockSourceSet:
    case ::kova::kIoctlBusSampleRateSet:
    case ::kova::kIoctlBusMasterSet:
    case ::kova::kIoctlBusOperationModeSet:
    case ::kova::kIoctlBusSpeakerConfigSet:
    case ::kova::kIoctlBusSpeakerMapSet:
      return true;
    default:
      return false;
  }
}

// Widened to 64 bits so elapsed*100 cannot wrap. For example, 2500 ms of a 5000 ms window gives
// 50. The window is never 0, since timeout_ is kept at 1 or more.
std::uint32_t percent(std::uint32_t elapsed, std::uint32_t window) {
  return std::uint32_t(std::uint64_t(elapsed) * 100 / window);
}
}  // namespace

void bus_impl::ioctl(std::uint32_t code, const void* input, std::uint32_t input_bytes,
                     void* output, std::uint32_t output_bytes) {
  if (bus_ == INVALID_HANDLE_VALUE) raise<xptn_device>(kIoctl, "m_hBus==INVALID_HANDLE_VALUE");
  if (is_parameter_change(code)) {
    ready_reset();
  } else if (!is_register_request(code)) {
    // Every other code first waits up to timeout_ for interface ready, and the handle is checked
    // again after that wait.
    if (WaitForSingleObject(events_[::kova::kBusNotificationInterfaceReady], timeout_) ==
        WAIT_TIMEOUT)
      raise<xptn_device>(kIoctl,
                         "::WaitForSingleObject(m_hEvents[kBusNotificationInterfaceReady], "
                         "m_timeout)==WAIT_TIMEOUT");
    if (bus_ == INVALID_HANDLE_VALUE) raise<xptn_device>(kIoctl, "m_hBus==INVALID_HANDLE_VALUE");
  }

  // One start time covers the whole retry loop, so elapsed counts from the first attempt, not from
  // the latest.
  const std::uint32_t time = pal::time();
  for (;;) {
    // Cleared so that GetLastError shows only this call's failure.
    SetLastError(ERROR_SUCCESS);
    DWORD bytes = 0;
    if (DeviceIoControl(bus_, code, const_cast<void*>(input), input_bytes, output, output_bytes,
                        &bytes, nullptr))
      return;
    const DWORD error = GetLastError();
    const std::uint32_t elapsed = pal::time() - time;
    // ERROR_CRC, ERROR_GEN_FAILURE and ERROR_INVALID_PARAMETER end the call at once. ERROR_BUSY
    // retries every 100 ms within timeout_, about 50 tries for 5000 ms. Any other error ends at
    // once, except for register requests, which retry every 25 ms for up to 1000 ms. Between
    // tries, progress gets the percentage of the window spent and the code.
    switch (error) {
      case ERROR_CRC:
        raise<xptn_device_access>(kIoctl, "true");
      case ERROR_GEN_FAILURE:
        raise<xptn_driver_locked>(kIoctl, "true");
      case ERROR_INVALID_PARAMETER:
        raise<xptn_internal>(kIoctl, "true");
      case ERROR_BUSY:
        if (elapsed > timeout_) raise<xptn_device_timeout>(kIoctl, "pal::time()-time>m_timeout");
        progress(percent(elapsed, timeout_), code);
        pal::sleep(100);
        break;
      default:
        if (!is_register_request(code)) raise<xptn_driver>(kIoctl, "true");
        if (elapsed > kVESK_KOVA_OHCI_RETRY_TIMEOUT)
          raise<xptn_device_timeout>(kIoctl, "pal::time()-time>kVESK_KOVA_OHCI_RETRY_TIMEOUT");
        progress(percent(elapsed, kVESK_KOVA_OHCI_RETRY_TIMEOUT), code);
        pal::sleep(25);
        break;
    }
    // A handle found closed between attempts ends the loop with xptn_device instead of being sent
    // on.
    if (bus_ == INVALID_HANDLE_VALUE) raise<xptn_device>(kIoctl, "m_hBus==INVALID_HANDLE_VALUE");
  }
}

}  // namespace vesk::kova
