// An internal device-control request as a kernel class driver sends one to its child node: the
// record pointer as the system buffer, the lengths as given (tests of the length checks give any),
// sent at PASSIVE_LEVEL and waited for.
#pragma once

#include <cstring>

#include "kernel/io.h"
#include "kernel/sync.h"

namespace orvane::testing {

inline NTSTATUS internal_request_done(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

struct InternalReply {
  NTSTATUS status;
  ULONG_PTR information;
};

inline InternalReply internal_request(PDEVICE_OBJECT target, ULONG code, void* record, ULONG in,
                                      ULONG out) {
  PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
  if (irp == nullptr) return {STATUS_INSUFFICIENT_RESOURCES, 0};
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  irp->IoStatus.Information = 0x5A5A;  // a driver that answers must set it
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
  IoSetCompletionRoutine(irp, internal_request_done, &done, TRUE, TRUE, TRUE);
  if (IoCallDriver(target, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  const InternalReply reply{irp->IoStatus.Status, irp->IoStatus.Information};
  IoFreeIrp(irp);
  return reply;
}

}  // namespace orvane::testing
