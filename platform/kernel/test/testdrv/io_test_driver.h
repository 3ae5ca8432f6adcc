// A tiny driver for the I/O manager's tests: one device, \Device\IoTest, reachable from user mode
// as \\.\IoTest. Tests steer it and read what it saw through its device extension.
#pragma once

#include <cstddef>
#include <cstring>

#include "kernel/emu/Io.h"
#include "kernel/emu/Kernel.h"
#include "kernel/wdm.h"

namespace iotest {

constexpr ULONG IOCTL_BUFFERED =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_PEND = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_SET_EVENT =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_HOLD_FILE =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Echo through the other transfer methods: output[i] = ~input[i] for min(in, out) bytes.
constexpr ULONG IOCTL_ECHO_IN_DIRECT =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x805, METHOD_IN_DIRECT, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_ECHO_OUT_DIRECT =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x806, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_ECHO_NEITHER =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x807, METHOD_NEITHER, FILE_ANY_ACCESS);
// Pended with a cancel routine until the test completes the queue (complete_queued).
constexpr ULONG IOCTL_PEND_CANCELABLE =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x808, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr UCHAR kCancelLogEntry = 0xCA;  // file_log entry of a cancel routine's run
constexpr ULONG IOCTL_NEEDS_WRITE =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_BUFFERED, FILE_WRITE_ACCESS);

constexpr LONGLONG kPendDelayMs = 50;  // IOCTL_PEND completes this long after it was sent
constexpr UCHAR kReplyByte = 0xA0;     // IOCTL_BUFFERED output: kReplyByte + i at offset i

// IOCTL_SET_EVENT input: a user event handle in 4 bytes, as records that cross to user mode
// carry handles.
struct SetEventRecord {
  uint32_t event;  // HANDLE
};
static_assert(sizeof(SetEventRecord) == 4);
static_assert(offsetof(SetEventRecord, event) == 0);

struct Extension {
  // IOCTL_BUFFERED completes with these, after writing its reply pattern over the first
  // OutputBufferLength bytes of the system buffer.
  NTSTATUS reply_status = STATUS_SUCCESS;
  ULONG reply_information = 0;
  // ...and records what it found in the system buffer first.
  unsigned char seen[64];
  ULONG seen_length;
  bool seen_null_buffer;

  // Creates, cleanups and closes in order, and the process each cleanup ran for.
  UCHAR file_log[16];
  LONG file_log_count;
  PEPROCESS cleanup_process;
  UNICODE_STRING last_create_name;  // FileName of the last create (points into the file object)
  PFILE_OBJECT last_create_related;  // its RelatedFileObject

  WORK_QUEUE_ITEM pend_work;
  PIRP pended;

  KDPC set_event_dpc;
  KIRQL set_event_irql;

  PFILE_OBJECT held_file;  // referenced by IOCTL_HOLD_FILE

  // IOCTL_PEND_CANCELABLE requests, linked through Tail.Overlay.ListEntry.
  KSPIN_LOCK queue_lock;
  LIST_ENTRY queue;
  LONG queued;
  KIRQL cancel_irql;  // of the last cancel routine
  KDPC complete_dpc;

  // Where the last echo found its buffers.
  const void* echo_input;
  void* echo_output;
};

inline Extension* extension_of(PDEVICE_OBJECT device) {
  return static_cast<Extension*>(device->DeviceExtension);
}

inline NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

inline NTSTATUS dispatch_file(PDEVICE_OBJECT device, PIRP irp) {
  Extension* ext = extension_of(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (ext->file_log_count < LONG(sizeof ext->file_log))
    ext->file_log[ext->file_log_count++] = stack->MajorFunction;
  if (stack->MajorFunction == IRP_MJ_CREATE) {
    ext->last_create_name = stack->FileObject->FileName;
    ext->last_create_related = stack->FileObject->RelatedFileObject;
  }
  if (stack->MajorFunction == IRP_MJ_CLEANUP) ext->cleanup_process = IoGetCurrentProcess();
  return complete(irp, STATUS_SUCCESS, 0);
}

// Completes the pended request from a system worker thread, kPendDelayMs later.
inline void complete_pended(PVOID context) {
  Extension* ext = static_cast<Extension*>(context);
  LARGE_INTEGER delay;
  delay.QuadPart = -kPendDelayMs * 10'000;
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
  PIRP irp = ext->pended;
  ext->pended = nullptr;
  const ULONG out =
      IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
  std::memset(irp->AssociatedIrp.SystemBuffer, 0x5A, out);
  complete(irp, STATUS_SUCCESS, out);
}

// Sets the event at DISPATCH_LEVEL and drops the driver's reference to it.
inline void set_event_dpc(PKDPC, PVOID context, PVOID event, PVOID) {
  static_cast<Extension*>(context)->set_event_irql = KeGetCurrentIrql();
  KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
  ObDereferenceObject(event);
}

inline void cancel_queued(PDEVICE_OBJECT device, PIRP irp) {
  Extension* ext = extension_of(device);
  ext->cancel_irql = KeGetCurrentIrql();
  IoReleaseCancelSpinLock(irp->CancelIrql);
  KIRQL irql;
  KeAcquireSpinLock(&ext->queue_lock, &irql);
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  --ext->queued;
  if (ext->file_log_count < LONG(sizeof ext->file_log))
    ext->file_log[ext->file_log_count++] = kCancelLogEntry;
  KeReleaseSpinLock(&ext->queue_lock, irql);
  complete(irp, STATUS_CANCELLED, 0);
}

// Completes every queued cancellable request at DISPATCH_LEVEL: its output filled with 0x5A.
inline void complete_queue_dpc(PKDPC, PVOID context, PVOID, PVOID) {
  Extension* ext = static_cast<Extension*>(context);
  for (;;) {
    KeAcquireSpinLockAtDpcLevel(&ext->queue_lock);
    PIRP irp = nullptr;
    while (!IsListEmpty(&ext->queue)) {
      PIRP candidate = CONTAINING_RECORD(RemoveHeadList(&ext->queue), IRP, Tail.Overlay.ListEntry);
      if (IoSetCancelRoutine(candidate, nullptr) != nullptr) {
        irp = candidate;
        --ext->queued;
        break;
      }
      InitializeListHead(&candidate->Tail.Overlay.ListEntry);  // its cancel routine runs
    }
    KeReleaseSpinLockFromDpcLevel(&ext->queue_lock);
    if (irp == nullptr) return;
    const ULONG out =
        IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    std::memset(irp->AssociatedIrp.SystemBuffer, 0x5A, out);
    complete(irp, STATUS_SUCCESS, out);
  }
}

// Queues the DPC that completes the cancellable requests; it runs when the caller next waits.
inline void complete_queued(Extension* ext) {
  KeInsertQueueDpc(&ext->complete_dpc, nullptr, nullptr);
}

inline NTSTATUS dispatch_control(PDEVICE_OBJECT device, PIRP irp) {
  Extension* ext = extension_of(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  auto* buffer = static_cast<unsigned char*>(irp->AssociatedIrp.SystemBuffer);
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_BUFFERED: {
      ext->seen_null_buffer = buffer == nullptr;
      ext->seen_length = in > out ? in : out;
      if (buffer)
        std::memcpy(ext->seen, buffer,
                    ext->seen_length < sizeof ext->seen ? ext->seen_length : sizeof ext->seen);
      for (ULONG i = 0; i < out; ++i) buffer[i] = UCHAR(kReplyByte + i);
      return complete(irp, ext->reply_status, ext->reply_information);
    }
    case IOCTL_PEND:
      IoMarkIrpPending(irp);
      ext->pended = irp;
      ExInitializeWorkItem(&ext->pend_work, complete_pended, ext);
      ExQueueWorkItem(&ext->pend_work, DelayedWorkQueue);
      return STATUS_PENDING;
    case IOCTL_SET_EVENT: {
      if (in < sizeof(SetEventRecord)) return complete(irp, STATUS_INVALID_PARAMETER, 0);
      const auto* record = reinterpret_cast<const SetEventRecord*>(buffer);
      PVOID event = nullptr;
      const NTSTATUS status = ObReferenceObjectByHandle(
          reinterpret_cast<HANDLE>(uintptr_t(record->event)), EVENT_MODIFY_STATE, ExEventObjectType,
          irp->RequestorMode, &event, nullptr);
      if (!NT_SUCCESS(status)) return complete(irp, status, 0);
      KeInitializeDpc(&ext->set_event_dpc, set_event_dpc, ext);
      KeInsertQueueDpc(&ext->set_event_dpc, event, nullptr);
      return complete(irp, STATUS_SUCCESS, 0);
    }
    case IOCTL_HOLD_FILE:
      ObReferenceObject(stack->FileObject);
      ext->held_file = stack->FileObject;
      return complete(irp, STATUS_SUCCESS, 0);
    case IOCTL_ECHO_IN_DIRECT:
    case IOCTL_ECHO_OUT_DIRECT:
    case IOCTL_ECHO_NEITHER: {
      const bool neither =
          METHOD_FROM_CTL_CODE(stack->Parameters.DeviceIoControl.IoControlCode) == METHOD_NEITHER;
      const auto* input = static_cast<const unsigned char*>(
          neither ? stack->Parameters.DeviceIoControl.Type3InputBuffer : buffer);
      auto* output = static_cast<unsigned char*>(
          neither
              ? irp->UserBuffer
              : (irp->MdlAddress ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority)
                                 : nullptr));
      ext->echo_input = input;
      ext->echo_output = output;
      const ULONG n = in < out ? in : out;
      for (ULONG i = 0; i < n; ++i) output[i] = UCHAR(~input[i]);
      return complete(irp, STATUS_SUCCESS, n);
    }
    case IOCTL_PEND_CANCELABLE: {
      KIRQL irql;
      KeAcquireSpinLock(&ext->queue_lock, &irql);
      IoMarkIrpPending(irp);
      InsertTailList(&ext->queue, &irp->Tail.Overlay.ListEntry);
      ++ext->queued;
      IoSetCancelRoutine(irp, cancel_queued);
      KeReleaseSpinLock(&ext->queue_lock, irql);
      return STATUS_PENDING;
    }
    case IOCTL_NEEDS_WRITE:
      return complete(irp, STATUS_SUCCESS, 0);
    default:
      return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

inline void unload(PDRIVER_OBJECT driver) {
  UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\IoTest");
  IoDeleteSymbolicLink(&link);
  while (driver->DeviceObject) IoDeleteDevice(driver->DeviceObject);
}

inline NTSTATUS driver_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\IoTest");
  UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\IoTest");
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status =
      IoCreateDevice(driver, sizeof(Extension), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  Extension* ext = new (device->DeviceExtension) Extension{};
  KeInitializeSpinLock(&ext->queue_lock);
  InitializeListHead(&ext->queue);
  KeInitializeDpc(&ext->complete_dpc, complete_queue_dpc, ext);
  device->Flags |= DO_BUFFERED_IO;
  status = IoCreateSymbolicLink(&link, &name);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(device);
    return status;
  }
  driver->MajorFunction[IRP_MJ_CREATE] = dispatch_file;
  driver->MajorFunction[IRP_MJ_CLEANUP] = dispatch_file;
  driver->MajorFunction[IRP_MJ_CLOSE] = dispatch_file;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch_control;
  driver->DriverUnload = unload;
  return STATUS_SUCCESS;
}

// Loads the driver into `kernel`; returns its one device.
inline PDEVICE_OBJECT load(kern::Kernel& kernel) {
  PDRIVER_OBJECT driver = nullptr;
  if (!NT_SUCCESS(kernel.io().load_driver(
          "IoTest", driver_entry,
          u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\IoTest", &driver)))
    return nullptr;
  return driver->DeviceObject;
}

}  // namespace iotest
