// The standard PnP and power policy of a function device (see kit/PnpDevice.h).
#include "kit/PnpDevice.h"

#include "kernel/pnp.h"
#include "kit/Event.h"
#include "kit_private.h"

namespace kit {

namespace {

// Hands the IRP back to forward_and_wait() instead of letting the completion go further up.
NTSTATUS signal_completion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  // Only a pending IRP has a waiter to wake. Returning STATUS_MORE_PROCESSING_REQUIRED keeps the
  // IRP with this driver, which completes it again afterwards.
  if (irp->PendingReturned) static_cast<Event*>(context)->set();
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

PnpDevice::~PnpDevice() {
  // Detaches only when attach() succeeded and remove() has not detached already.
  if (attached_) IoDetachDevice(lower_);
}

NTSTATUS PnpDevice::attach(PDEVICE_OBJECT pdo) {
  if (attached_) verifier_stop("kit::PnpDevice %p attached twice", static_cast<void*>(this));
  lower_ = IoAttachDeviceToDeviceStack(device_object(), pdo);
  if (lower_ == nullptr) return STATUS_NO_SUCH_DEVICE;
  pdo_ = pdo;
  attached_ = true;
  return STATUS_SUCCESS;
}

// The lower driver reuses this stack location and no completion routine is set, so the result is
// not seen here.
NTSTATUS PnpDevice::pass_down(PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(lower_, irp);
}

// The completion routine is called on success, error and cancel alike; the wait happens only when
// the lower driver pends, and the caller must complete the IRP itself.
NTSTATUS PnpDevice::forward_and_wait(PIRP irp) {
  Event done(NotificationEvent, false);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, signal_completion, &done, TRUE, TRUE, TRUE);
  if (IoCallDriver(lower_, irp) == STATUS_PENDING) done.wait();
  return irp->IoStatus.Status;
}

NTSTATUS PnpDevice::Pnp(PIRP irp) {
  const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  switch (minor) {
    case IRP_MN_START_DEVICE:
      return start(irp);
    case IRP_MN_STOP_DEVICE:
      return handle_then_pass_down(OnStopDevice(irp), irp);
    case IRP_MN_QUERY_STOP_DEVICE:
      return handle_then_pass_down(OnQueryStopDevice(irp), irp);
    case IRP_MN_CANCEL_STOP_DEVICE:
      return handle_then_pass_down(OnCancelStopDevice(irp), irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
      return handle_then_pass_down(OnQueryRemoveDevice(irp), irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      return cancel_remove(irp);
    case IRP_MN_SURPRISE_REMOVAL:
      return handle_then_pass_down(OnSurpriseRemoval(irp), irp);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      return handle_then_pass_down(OnQueryDeviceRelations(irp), irp);
    case IRP_MN_REMOVE_DEVICE:
      return remove(irp);
    default:
      return OnPnpOther(minor, irp);
  }
}

// STATUS_NOT_SUPPORTED passes the IRP down untouched; a failure completes it here; a success is
// written into the IRP first. With OnQueryRemoveDevice returning STATUS_DEVICE_BUSY, the IRP is
// completed busy and never reaches the lower driver.
NTSTATUS PnpDevice::handle_then_pass_down(NTSTATUS handler_status, PIRP irp) {
  if (handler_status == STATUS_NOT_SUPPORTED) return pass_down(irp);
  if (!NT_SUCCESS(handler_status)) return complete(irp, handler_status);
  irp->IoStatus.Status = handler_status;
  return pass_down(irp);
}

// Lower drivers start first; OnStartDevice runs only if they succeeded, and the IRP is completed
// either way.
NTSTATUS PnpDevice::start(PIRP irp) {
  NTSTATUS status = forward_and_wait(irp);
  if (NT_SUCCESS(status)) status = OnStartDevice(irp);
  return complete(irp, status);
}

NTSTATUS PnpDevice::cancel_remove(PIRP irp) {
  NTSTATUS status = forward_and_wait(irp);
  // A bus driver that does not care about the cancel leaves the preset "not supported".
  if (NT_SUCCESS(status) || status == STATUS_NOT_SUPPORTED) status = OnCancelRemoveDevice(irp);
  return complete(irp, status);
}

NTSTATUS PnpDevice::remove(PIRP irp) {
  // The handler runs only after this release-and-wait step on the remove lock.
  remove_lock().release_and_wait();
  OnRemoveDevice(irp);
  irp->IoStatus.Status = STATUS_SUCCESS;
  PDEVICE_OBJECT lower = lower_;
  const NTSTATUS status = pass_down(irp);
  IoDetachDevice(lower);
  // Cleared so the destructor run by destroy() does not detach a second time.
  attached_ = false;
  // destroy() expects no holders once removing() is set, so this hold is dropped first.
  remove_lock().release();
  destroy();
  return status;
}

// The next power IRP is started, then this one goes down unchanged through PoCallDriver.
NTSTATUS PnpDevice::Power(PIRP irp) {
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(lower_, irp);
}

NTSTATUS PnpDevice::SystemControl(PIRP irp) {
  return pass_down(irp);
}

NTSTATUS PnpDevice::OnStartDevice(PIRP) {
  return STATUS_SUCCESS;
}
NTSTATUS PnpDevice::OnStopDevice(PIRP) {
  return STATUS_SUCCESS;
}
NTSTATUS PnpDevice::OnQueryStopDevice(PIRP) {
  return STATUS_SUCCESS;
}
NTSTATUS PnpDevice::OnCancelStopDevice(PIRP) {
  return STATUS_SUCCESS;
}
NTSTATUS PnpDevice::OnQueryRemoveDevice(PIRP) {
  return STATUS_SUCCESS;
}
NTSTATUS PnpDevice::OnCancelRemoveDevice(PIRP) {
  return STATUS_SUCCESS;
}
NTSTATUS PnpDevice::OnSurpriseRemoval(PIRP) {
  return STATUS_SUCCESS;
}
void PnpDevice::OnRemoveDevice(PIRP) {}
// STATUS_NOT_SUPPORTED sends the relations IRP down unchanged.
NTSTATUS PnpDevice::OnQueryDeviceRelations(PIRP) {
  return STATUS_NOT_SUPPORTED;
}
NTSTATUS PnpDevice::OnPnpOther(UCHAR, PIRP irp) {
  return pass_down(irp);
}

}  // namespace kit
