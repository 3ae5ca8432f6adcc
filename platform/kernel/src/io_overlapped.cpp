// Overlapped device control: the caller gets STATUS_PENDING back while the driver holds the
// request; its end writes the caller's status block and sets its event. The file keeps the
// requests still pending so CancelIo and the last handle's close can cancel them.
//
// A finished request still holds a reference to its file and to the caller's event. Dropping
// the file's last reference sends IRP_MJ_CLOSE, which must neither run inside the completing
// driver's call chain nor at DISPATCH_LEVEL, so a last reference goes from a worker thread.
#include "io_private.h"

namespace kern {

namespace {

// What an overlapped request holds until its references are released.
struct Overlapped {
  WORK_QUEUE_ITEM release;
  PFILE_OBJECT file;
  PKEVENT event;      // the caller's event, referenced; null: the file's own event
  PIO_STATUS_BLOCK iosb;
};

void release_references(PVOID context) {
  auto* request = static_cast<Overlapped*>(context);
  if (request->event) ObDereferenceObject(request->event);
  ObDereferenceObject(request->file);
  ExFreePoolWithTag(request, kOverlappedTag);
}

// The status block as the caller's OVERLAPPED sees it: Internal is read while the request runs,
// so the status goes last and whole.
void publish(PIO_STATUS_BLOCK iosb, NTSTATUS status, ULONG_PTR information) {
  __atomic_store_n(&iosb->Information, information, __ATOMIC_RELAXED);
  __atomic_store_n(reinterpret_cast<ULONG_PTR*>(&iosb->Pointer), ULONG_PTR(ULONG(status)),
                   __ATOMIC_RELEASE);
}

}  // namespace

void finish_overlapped(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  auto* request = static_cast<Overlapped*>(irp->Io.Overlapped);
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  RemoveEntryList(&irp->Io.FileEntry);
  IoReleaseCancelSpinLock(irql);
  IoFreeIrp(irp);
  publish(request->iosb, status, information);
  KeSetEvent(request->event ? request->event : &request->file->Event, IO_NO_INCREMENT, FALSE);
  // References that are not the last go at once; a last one waits for a worker thread.
  if (request->event && ob_dereference_unless_last(request->event)) request->event = nullptr;
  if (request->event == nullptr && ob_dereference_unless_last(request->file)) {
    ExFreePoolWithTag(request, kOverlappedTag);
    return;
  }
  ExInitializeWorkItem(&request->release, release_references, request);
  ExQueueWorkItem(&request->release, CriticalWorkQueue);
}

void cancel_file_irps(PFILE_OBJECT file, PKTHREAD thread) {
  // Each pass cancels one request. The cancel spin lock keeps the IRP alive from the moment it
  // is found until its cancel routine runs (finish_overlapped unlinks under the same lock), and
  // the routine releases it. A request whose driver set no cancel routine stays pending,
  // marked, and is not tried again.
  for (;;) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP found = nullptr;
    for (PLIST_ENTRY entry = file->Io.PendingIrps.Flink; entry != &file->Io.PendingIrps;
         entry = entry->Flink) {
      PIRP irp = CONTAINING_RECORD(entry, IRP, Io.FileEntry);
      if (irp->Cancel || (thread != nullptr && irp->Tail.Overlay.Thread != thread)) continue;
      found = irp;
      break;
    }
    if (found == nullptr) {
      IoReleaseCancelSpinLock(irql);
      return;
    }
    cancel_irp_locked(found, irql);
  }
}

NTSTATUS IoManager::device_io_control_overlapped(HANDLE handle, KPROCESSOR_MODE mode, ULONG code,
                                                 const void* input, ULONG input_length,
                                                 void* output, ULONG output_length,
                                                 PIO_STATUS_BLOCK iosb, HANDLE event_handle) {
  PKEVENT event = nullptr;
  if (event_handle != nullptr) {
    PVOID object = nullptr;
    const NTSTATUS status = ObReferenceObjectByHandle(event_handle, EVENT_MODIFY_STATE,
                                                      ExEventObjectType, mode, &object, nullptr);
    if (!NT_SUCCESS(status)) return status;
    event = static_cast<PKEVENT>(object);
  }
  PFILE_OBJECT file;
  NTSTATUS status = reference_file_for_control(handle, mode, code, input, input_length, output,
                                               output_length, &file);
  if (!NT_SUCCESS(status)) {
    if (event) ObDereferenceObject(event);
    return status;
  }
  KeClearEvent(event ? event : &file->Event);
  publish(iosb, STATUS_PENDING, 0);

  if (file->Flags & FO_SYNCHRONOUS_IO) {
    // A handle for synchronous I/O: the request runs to its end, then the OVERLAPPED is filled.
    ObDereferenceObject(file);
    ULONG_PTR information = 0;
    status = device_io_control(handle, mode, code, input, input_length, output, output_length,
                               &information);
    publish(iosb, status, NT_ERROR(status) ? 0 : information);
    if (event) {
      KeSetEvent(event, IO_NO_INCREMENT, FALSE);
      ObDereferenceObject(event);
    }
    return status;
  }

  auto* request = static_cast<Overlapped*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(Overlapped), kOverlappedTag));
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->DeviceObject);
  PIRP irp = request ? build_file_control(file, top, mode, code, input, input_length, output,
                                          output_length)
                     : nullptr;
  if (irp == nullptr) {
    if (request) ExFreePoolWithTag(request, kOverlappedTag);
    ObDereferenceObject(top);
    ObDereferenceObject(file);
    if (event) ObDereferenceObject(event);
    publish(iosb, STATUS_INSUFFICIENT_RESOURCES, 0);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *request = Overlapped{{}, file, event, iosb};  // the request owns both references now
  irp->Io.Overlapped = request;
  irp->Io.CompletedByIoManager = 1;
  irp->Tail.Overlay.Thread = KeGetCurrentThread();
  {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    InsertTailList(&file->Io.PendingIrps, &irp->Io.FileEntry);
    IoReleaseCancelSpinLock(irql);
  }
  const UCHAR major = IRP_MJ_DEVICE_CONTROL;
  status = IoCallDriver(top, irp);
  if (status != STATUS_PENDING) {
    // Completed in the dispatch routine: the status block is final already.
    const auto written = NTSTATUS(ULONG(__atomic_load_n(
        reinterpret_cast<ULONG_PTR*>(&iosb->Pointer), __ATOMIC_ACQUIRE)));
    if (written == STATUS_PENDING)
      verifier_stop("driver returned 0x%08X for major function 0x%02X without completing the IRP "
                    "(or returning STATUS_PENDING)",
                    unsigned(status), major);
    if (written != status)
      verifier_stop("driver returned 0x%08X for major function 0x%02X but completed the IRP with "
                    "0x%08X",
                    unsigned(status), major, unsigned(written));
  }
  ObDereferenceObject(top);
  return status;
}

NTSTATUS IoManager::cancel_io(HANDLE handle, KPROCESSOR_MODE mode) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) verifier_stop("CancelIo above PASSIVE_LEVEL");
  PVOID object = nullptr;
  const NTSTATUS status =
      ObReferenceObjectByHandle(handle, 0, IoFileObjectType, mode, &object, nullptr);
  if (!NT_SUCCESS(status)) return status;
  cancel_file_irps(static_cast<PFILE_OBJECT>(object), KeGetCurrentThread());
  ObDereferenceObject(object);
  return STATUS_SUCCESS;
}

}  // namespace kern
