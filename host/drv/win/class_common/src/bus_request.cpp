// Internal requests to the child node (see bus_request.h).
#include "class_common/bus_request.h"

#include <cstring>

namespace orvane::class_common {

namespace {

// Completion routine: it wakes the sender waiting on the event and returns
// STATUS_MORE_PROCESSING_REQUIRED, so the I/O manager stops completing the packet and the sender
// can still read its status and free it.
NTSTATUS on_done(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

PIRP bus_packet(PDEVICE_OBJECT lower) {
  return lower == nullptr ? nullptr : IoAllocateIrp(lower->StackSize, FALSE);
}

void bus_packet_free(PIRP irp) {
  if (irp != nullptr) IoFreeIrp(irp);
}

BusAnswer bus_request(PDEVICE_OBJECT lower, ULONG code, PVOID record, ULONG in, ULONG out) {
  if (lower == nullptr) return {STATUS_INVALID_DEVICE_REQUEST, 0};
  PIRP irp = bus_packet(lower);
  if (irp == nullptr) return {STATUS_INSUFFICIENT_RESOURCES, 0};
  return bus_request_on(irp, lower, code, record, in, out);
}

BusAnswer bus_request_on(PIRP irp, PDEVICE_OBJECT lower, ULONG code, PVOID record, ULONG in,
                         ULONG out) {
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  irp->IoStatus.Information = 0;
  irp->RequestorMode = KernelMode;
  irp->Tail.Overlay.Thread = KeGetCurrentThread();
  irp->AssociatedIrp.SystemBuffer = record;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  std::memset(&stack->Parameters, 0, sizeof(stack->Parameters));
  stack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  stack->Parameters.DeviceIoControl.IoControlCode = code;
  stack->Parameters.DeviceIoControl.InputBufferLength = in;
  stack->Parameters.DeviceIoControl.OutputBufferLength = out;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // Requested on success, error and cancel alike, so the event is always set and the wait below
  // always ends.
  IoSetCompletionRoutine(irp, on_done, &done, TRUE, TRUE, TRUE);
  // Only a pending request needs the wait; on any other return the routine has already run and
  // IoStatus holds the final answer.
  if (IoCallDriver(lower, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  const BusAnswer answer{irp->IoStatus.Status, irp->IoStatus.Information};
  // The packet is freed on every path here, so callers of bus_request_on must not free it again.
  IoFreeIrp(irp);
  return answer;
}

}  // namespace orvane::class_common
