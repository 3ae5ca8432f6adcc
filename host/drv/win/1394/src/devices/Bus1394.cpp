/*
 * Sends one 1394 request block synchronously to the bus driver below a device and waits for it to
 * finish; bus_generation uses that path to fetch the bus's generation count.
 */
#include "Bus1394.h"

#include <cstring>

namespace orvane {

NTSTATUS bus_request(PDEVICE_OBJECT target, IRB& irb) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_1394_CLASS, target, nullptr, 0, nullptr, 0, TRUE,
                                           &done, &iosb);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &irb;
  NTSTATUS status = IoCallDriver(target, irp);
  // When the call pends, the final status reaches iosb only after the completion signals the
  // event, and the wait keeps done, iosb and the caller's irb alive until then.
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    status = iosb.Status;
  }
  return status;
}

NTSTATUS bus_generation(PDEVICE_OBJECT target, ULONG* generation) {
  IRB irb;
  std::memset(&irb, 0, sizeof(irb));
  irb.FunctionNumber = REQUEST_GET_GENERATION_COUNT;
  const NTSTATUS status = bus_request(target, irb);
  if (NT_SUCCESS(status)) *generation = irb.u.GetGenerationCount.GenerationCount;
  return status;
}

}  // namespace orvane
