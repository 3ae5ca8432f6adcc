// The function devices' plug-and-play shape (see fdo_pnp.h).
#include "fdo_pnp.h"

namespace ks {

namespace {

// STATUS_MORE_PROCESSING_REQUIRED stops completion here, so the IRP stays with the waiter to
// complete later.
NTSTATUS on_lower_done(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// The event can live on the stack because this waits until the completion routine has signalled
// it. A synchronous return means that routine already ran.
NTSTATUS forward_and_wait(PDEVICE_OBJECT lower, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, on_lower_done, &done, TRUE, TRUE, TRUE);
  if (IoCallDriver(lower, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

// The lower driver reuses this stack location, and no completion routine is set.
NTSTATUS pass_down(PDEVICE_OBJECT lower, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(lower, irp);
}

// These IRPs go down already marked successful, as this layer's answer.
NTSTATUS succeed_down(PDEVICE_OBJECT lower, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  return pass_down(lower, irp);
}

}  // namespace

NTSTATUS fdo_complete(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS fdo_pnp(PDEVICE_OBJECT self, PDEVICE_OBJECT lower, FdoSteps& steps, PIRP irp) {
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    // The IRP was kept by on_lower_done, so it is completed here with the start's status.
    case IRP_MN_START_DEVICE: {
      NTSTATUS status = forward_and_wait(lower, irp);
      if (NT_SUCCESS(status)) status = steps.start(irp);
      return fdo_complete(irp, status);
    }
    case IRP_MN_STOP_DEVICE:
      steps.stop();
      return succeed_down(lower, irp);
    case IRP_MN_SURPRISE_REMOVAL:
      steps.surprise_removal();
      return succeed_down(lower, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      return succeed_down(lower, irp);
    // After IoDeleteDevice, `self` must not be touched; forget runs only once REMOVE has gone
    // down.
    case IRP_MN_REMOVE_DEVICE: {
      steps.remove();
      const NTSTATUS status = succeed_down(lower, irp);
      steps.forget();
      IoDetachDevice(lower);
      IoDeleteDevice(self);
      return status;
    }
    default:
      return pass_down(lower, irp);
  }
}

}  // namespace ks
