// The decoder's entry points: which table serves a device, closes, and the cancel helpers.
#include "irp_private.h"

namespace ks {

// The device extension begins with a DeviceHeader, whose dispatch field picks the class's table.
const Dispatch* dispatch_of(PDEVICE_OBJECT device) {
  return static_cast<const DeviceHeader*>(device->DeviceExtension)->dispatch;
}

// FsContext2 holds the ObjectKind stored as an integer by the create paths.
ObjectKind kind_of(PFILE_OBJECT file) {
  return static_cast<ObjectKind>(reinterpret_cast<uintptr_t>(file->FsContext2));
}

// Information is cleared only for error severity, so a warning such as STATUS_BUFFER_OVERFLOW
// keeps a size answer.
NTSTATUS complete_now(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  if (NT_ERROR(status)) irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS finish(PIRP irp, NTSTATUS status) {
  return status == STATUS_PENDING ? status : complete_now(irp, status);
}

namespace {

NTSTATUS dispatch_cleanup(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Information = 0;
  return complete_now(irp, STATUS_SUCCESS);
}

NTSTATUS dispatch_close(PDEVICE_OBJECT device, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  const ObjectKind kind = kind_of(file);
  if (kind != ObjectKind::none) dispatch_of(device)->close(device, file, kind);
  // Cleared so this file object never reports a kind again.
  file->FsContext2 = nullptr;
  irp->IoStatus.Information = 0;
  return complete_now(irp, STATUS_SUCCESS);
}

// Properties go to filters and pins, stream requests only to pins; everything else fails here.
NTSTATUS dispatch_control(PDEVICE_OBJECT device, PIRP irp) {
  irp->IoStatus.Information = 0;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ObjectKind kind = kind_of(stack->FileObject);
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_KS_PROPERTY:
      if (kind == ObjectKind::none) break;
      return decode_property(device, irp, kind);
    case IOCTL_KS_WRITE_STREAM:
    case IOCTL_KS_READ_STREAM:
      if (kind != ObjectKind::pin) break;
      return decode_stream(device, irp);
    default:
      break;
  }
  return complete_now(irp, STATUS_INVALID_DEVICE_REQUEST);
}

// The I/O manager calls this holding the cancel spin lock, so it is released before the class's
// cancel runs.
void cancel_routine(PDEVICE_OBJECT device, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  dispatch_of(device)->cancel(device, irp);
}

}  // namespace

void install_decoder(PDRIVER_OBJECT driver) {
  driver->MajorFunction[IRP_MJ_CREATE] = dispatch_create;
  driver->MajorFunction[IRP_MJ_CLEANUP] = dispatch_cleanup;
  driver->MajorFunction[IRP_MJ_CLOSE] = dispatch_close;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch_control;
}

// If Cancel was already set and the routine comes back, IoCancelIrp never called it. The pending
// mark is then undone and finish completes it with STATUS_CANCELLED.
NTSTATUS pend_cancelable(PIRP irp) {
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, cancel_routine);
  // Cancelled before the routine was in place: take it back unless IoCancelIrp already did.
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
    IoGetCurrentIrpStackLocation(irp)->Control &= UCHAR(~SL_PENDING_RETURNED);
    return STATUS_CANCELLED;
  }
  return STATUS_PENDING;
}

// True means the caller won the race and may complete the IRP; false means the cancel routine owns
// it.
bool take_for_completion(PIRP irp) {
  return IoSetCancelRoutine(irp, nullptr) != nullptr;
}

void complete_stream(PIRP irp, NTSTATUS status) {
  // On success the whole header buffer, OutputBufferLength bytes, copies back to the caller.
  irp->IoStatus.Information =
      NT_ERROR(status)
          ? 0
          : IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

}  // namespace ks
