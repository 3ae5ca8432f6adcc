// What the setters share: the parameter lock and the reconfiguration request.
#include "Control.h"
#include "DeviceTable.h"

namespace orvane {

bool parameters_locked(const SystemObject& sys) {
  return sys.asio_open - sys.asio_open_no_lock != 0 || sys.wdm_streams != 0;
}

void reconfiguration_request(SystemObject& sys, bool device_changed) {
  if (sys.device_count == 0) return;
  if (sys.reconfigure_pending) {
    // Nothing to tell: the pending pass reads the registry when it runs (one under way is asked
    // for once more).
    reconfigure_queue(sys);
    return;
  }
  // Ready goes first, so a client woken by the change cannot read the state before the rebuild.
  client_ready_clear(sys);
  client_event_set(sys, kBusNotificationConfigChanged);
  if (device_changed) client_event_set(sys, kBusNotificationDeviceChanged);
  reconfigure_queue(sys, true);
}

PKEVENT user_event_reference(ULONG handle, KPROCESSOR_MODE mode) {
  PVOID object = nullptr;
  const NTSTATUS status =
      ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle)),
                                EVENT_MODIFY_STATE, ExEventObjectType, mode, &object, nullptr);
  return NT_SUCCESS(status) ? static_cast<PKEVENT>(object) : nullptr;
}

}  // namespace orvane
