// Internal requests to the child node (see BusRequest.h).
#include "BusRequest.h"

#include <cstring>

namespace orvane::midi {

namespace {

// Completion routine: wakes the waiter in bus_request and returns STATUS_MORE_PROCESSING_REQUIRED,
// so the I/O manager stops completing the packet and leaves it to the caller, which still reads
// its status and then frees it.
NTSTATUS on_done(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

BusAnswer bus_request(PDEVICE_OBJECT lower, ULONG code, PVOID record, ULONG in, ULONG out) {
  if (lower == nullptr) return {STATUS_INVALID_DEVICE_REQUEST, 0};
  PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
  if (irp == nullptr) return {STATUS_INSUFFICIENT_RESOURCES, 0};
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
  IoSetCompletionRoutine(irp, on_done, &done, TRUE, TRUE, TRUE);
  // Only a pending request needs the wait; otherwise the completion routine has already run and
  // the final status is in the packet.
  if (IoCallDriver(lower, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  const BusAnswer answer{irp->IoStatus.Status, irp->IoStatus.Information};
  // Freed here, not by the I/O manager, because the completion routine halted completion.
  IoFreeIrp(irp);
  return answer;
}

}  // namespace orvane::midi
