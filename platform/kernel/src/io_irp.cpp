// IRPs: allocation, IoCallDriver, and IoCompleteRequest with its walk up the stack. IRPs the I/O
// manager built are finished at the top of the stack (output copied back, status block filled,
// event set, IRP freed); the requesting thread waits in send_and_wait.
//
// Windows finishes those IRPs in an APC in the requesting thread; here the completing thread
// finishes them inline. The requester only looks at its buffers after the event is set, so it
// cannot tell the difference.
#include <cstring>
#include <string>

#include "io_private.h"

using kern::verifier_stop;

namespace {

std::string driver_name_of(PDEVICE_OBJECT device) {
  const UNICODE_STRING& name = device->DriverObject->DriverName;
  return std::string(name.Buffer, name.Buffer + name.Length / sizeof(WCHAR));
}

// The end of an IRP the I/O manager built (IopCompleteRequest's part of the work).
void finish_at_top(PIRP irp) {
  const NTSTATUS status = irp->IoStatus.Status;
  const ULONG_PTR information = irp->IoStatus.Information;
  if (irp->Flags & IRP_BUFFERED_IO) {
    // Output comes back for success and for warnings (e.g. STATUS_BUFFER_OVERFLOW), not errors.
    if ((irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(status) && information != 0) {
      if (information > irp->Io.BufferedOutputLength)
        verifier_stop(
            "IRP %p completed with Information %zu, larger than the caller's %u-byte output buffer",
            static_cast<void*>(irp), size_t(information), unsigned(irp->Io.BufferedOutputLength));
      std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, information);
    }
    if (irp->Flags & IRP_DEALLOCATE_BUFFER)
      ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kern::kSystemBufferTag);
  }
  for (PMDL mdl = irp->MdlAddress; mdl;) {
    PMDL next = mdl->Next;
    IoFreeMdl(mdl);
    mdl = next;
  }
  if (irp->Io.Overlapped) {
    kern::finish_overlapped(irp, status, information);
    return;
  }
  PIO_STATUS_BLOCK iosb = irp->UserIosb;
  PKEVENT event = irp->UserEvent;
  IoFreeIrp(irp);
  if (iosb) {
    iosb->Status = status;
    iosb->Information = information;
  }
  // Last: the waiter may return (and its event and status block go away) the moment it is set.
  if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

void check_irp(PIRP irp, const char* caller) {
  if (irp == nullptr || irp->Type != IO_TYPE_IRP)
    verifier_stop("%s: %p is not an IRP", caller, static_cast<void*>(irp));
}

}  // namespace

USHORT IoSizeOfIrp(CCHAR stack_size) {
  return USHORT(sizeof(IRP) + size_t(stack_size) * sizeof(IO_STACK_LOCATION));
}

void IoInitializeIrp(PIRP irp, USHORT packet_size, CCHAR stack_size) {
  std::memset(static_cast<void*>(irp), 0, packet_size);
  irp->Type = IO_TYPE_IRP;
  irp->Size = packet_size;
  irp->StackCount = stack_size;
  irp->CurrentLocation = CHAR(stack_size + 1);
  irp->Tail.Overlay.CurrentStackLocation =
      reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stack_size;
}

PIRP IoAllocateIrp(CCHAR stack_size, BOOLEAN) {
  if (stack_size < 1) verifier_stop("IoAllocateIrp with stack size %d", int(stack_size));
  const USHORT size = IoSizeOfIrp(stack_size);
  auto* irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, kern::kIrpTag));
  if (irp == nullptr) return nullptr;
  IoInitializeIrp(irp, size, stack_size);
  irp->AllocationFlags = IRP_ALLOCATED_BY_IO_MANAGER;
  return irp;
}

void IoReuseIrp(PIRP irp, NTSTATUS status) {
  check_irp(irp, "IoReuseIrp");
  const UCHAR flags = irp->AllocationFlags;
  IoInitializeIrp(irp, irp->Size, irp->StackCount);
  irp->AllocationFlags = flags;
  irp->IoStatus.Status = status;
}

void IoFreeIrp(PIRP irp) {
  check_irp(irp, "IoFreeIrp");
  if (!(irp->AllocationFlags & IRP_ALLOCATED_BY_IO_MANAGER))
    verifier_stop("IoFreeIrp(%p): the IRP was not allocated by IoAllocateIrp",
                  static_cast<void*>(irp));
  if (irp->CancelRoutine)
    verifier_stop("IoFreeIrp(%p) with a cancel routine still set", static_cast<void*>(irp));
  irp->Type = 0;
  ExFreePoolWithTag(irp, kern::kIrpTag);
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp) {
  check_irp(irp, "IoCallDriver");
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) verifier_stop("IoCallDriver above DISPATCH_LEVEL");
  if (--irp->CurrentLocation <= 0)
    verifier_stop("IoCallDriver: IRP %p has no stack location left for device %p (stack size %d)",
                  static_cast<void*>(irp), static_cast<void*>(device), int(irp->StackCount));
  PIO_STACK_LOCATION stack = --irp->Tail.Overlay.CurrentStackLocation;
  stack->DeviceObject = device;
  if (stack->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION)
    verifier_stop("IoCallDriver: IRP %p has major function 0x%02X", static_cast<void*>(irp),
                  stack->MajorFunction);
  PDRIVER_DISPATCH dispatch = device->DriverObject->MajorFunction[stack->MajorFunction];
  if (dispatch == nullptr)
    verifier_stop("driver %s has a null dispatch routine for major function 0x%02X",
                  driver_name_of(device).c_str(), stack->MajorFunction);
  return dispatch(device, irp);
}

void IoCompleteRequest(PIRP irp, KPRIORITY) {
  check_irp(irp, "IoCompleteRequest");
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) verifier_stop("IoCompleteRequest above DISPATCH_LEVEL");
  if (irp->CurrentLocation > irp->StackCount)
    verifier_stop("IoCompleteRequest(%p): no driver owns the IRP (completed twice?)",
                  static_cast<void*>(irp));
  if (irp->IoStatus.Status == STATUS_PENDING)
    verifier_stop("IoCompleteRequest(%p) with status STATUS_PENDING", static_cast<void*>(irp));
  if (irp->CancelRoutine)
    verifier_stop("IoCompleteRequest(%p) with a cancel routine still set", static_cast<void*>(irp));

  // Pop one stack location per step; a completion routine lives in the location of the driver
  // below the one that set it, and runs with the setter's location current.
  for (;;) {
    PIO_STACK_LOCATION stack = irp->Tail.Overlay.CurrentStackLocation;
    irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
    irp->CurrentLocation++;
    irp->Tail.Overlay.CurrentStackLocation++;
    const bool at_top = irp->CurrentLocation > irp->StackCount;
    const PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
    PVOID context = stack->Context;
    const UCHAR control = stack->Control;
    stack->Control = 0;
    stack->CompletionRoutine = nullptr;
    stack->Context = nullptr;

    const NTSTATUS status = irp->IoStatus.Status;
    const bool invoke =
        routine != nullptr && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                               (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                               (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
    if (invoke) {
      PDEVICE_OBJECT owner = at_top ? nullptr : IoGetCurrentIrpStackLocation(irp)->DeviceObject;
      if (routine(owner, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
    } else if (irp->PendingReturned && !at_top) {
      // Without a routine to do it, the pending mark moves up by itself.
      IoMarkIrpPending(irp);
    }
    if (at_top) break;
  }

  if (!irp->Io.CompletedByIoManager)
    verifier_stop(
        "IRP %p, allocated by a driver, was completed to the top of its stack: its completion "
        "routine must return STATUS_MORE_PROCESSING_REQUIRED and free or reuse it",
        static_cast<void*>(irp));
  finish_at_top(irp);
}

namespace kern {

NTSTATUS send_and_wait(PDEVICE_OBJECT device, PIRP irp, ULONG_PTR* information) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  irp->UserIosb = &iosb;
  irp->UserEvent = &done;
  irp->Io.CompletedByIoManager = 1;
  irp->Tail.Overlay.Thread = KeGetCurrentThread();
  const UCHAR major = IoGetNextIrpStackLocation(irp)->MajorFunction;

  const NTSTATUS returned = IoCallDriver(device, irp);
  if (returned == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  } else {
    if (KeReadStateEvent(&done) == 0)
      verifier_stop(
          "driver %s returned 0x%08X for major function 0x%02X without completing the IRP "
          "(or returning STATUS_PENDING)",
          driver_name_of(device).c_str(), unsigned(returned), major);
    if (iosb.Status != returned)
      verifier_stop(
          "driver %s returned 0x%08X for major function 0x%02X but completed the IRP with 0x%08X",
          driver_name_of(device).c_str(), unsigned(returned), major, unsigned(iosb.Status));
  }
  if (information) *information = iosb.Information;
  return iosb.Status;
}

}  // namespace kern
