// IRPs the I/O manager builds for a caller: device controls (from drivers and from user mode) and
// synchronous read, write, flush, shutdown, PnP and power requests.
#include <algorithm>
#include <cstring>

#include "io_private.h"

namespace kern {

namespace {

// Describes a caller's buffer for direct I/O. Every emulated process shares the host address
// space, so the buffer's own address already is its "system" address.
bool attach_locked_buffer(PIRP irp, PVOID buffer, ULONG length, bool write_operation) {
  PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
  if (mdl == nullptr) return false;
  mdl->MdlFlags |= MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA;
  if (write_operation) mdl->MdlFlags |= MDL_WRITE_OPERATION;
  mdl->MappedSystemVa = buffer;
  return true;
}

// A nonpaged system buffer of `bytes`, `copy_in` bytes of `source` copied to its start and the
// rest zeroed.
bool attach_system_buffer(PIRP irp, ULONG bytes, const void* source, ULONG copy_in) {
  if (bytes == 0) return true;
  void* buffer = ExAllocatePoolWithTag(NonPagedPool, bytes, kSystemBufferTag);
  if (buffer == nullptr) return false;
  if (copy_in) std::memcpy(buffer, source, copy_in);
  std::memset(static_cast<char*>(buffer) + copy_in, 0, bytes - copy_in);
  irp->AssociatedIrp.SystemBuffer = buffer;
  irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
  return true;
}

// Frees what the builders attached to an IRP that is never sent.
void discard_built_irp(PIRP irp) {
  if (irp->Flags & IRP_DEALLOCATE_BUFFER)
    ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kSystemBufferTag);
  for (PMDL mdl = irp->MdlAddress; mdl;) {
    PMDL next = mdl->Next;
    IoFreeMdl(mdl);
    mdl = next;
  }
  IoFreeIrp(irp);
}

}  // namespace

bool prepare_device_control(PIRP irp, ULONG code, const void* input, ULONG input_length,
                            void* output, ULONG output_length) {
  // The I/O manager copies the input and describes or fills the output of these methods; a
  // kernel caller that hands over a null buffer with a length would have it touch page zero.
  // (User callers' buffers were probed before.)
  if (METHOD_FROM_CTL_CODE(code) != METHOD_NEITHER &&
      ((input == nullptr && input_length != 0) || (output == nullptr && output_length != 0)))
    verifier_stop("device control 0x%08X with a null %s buffer of %u bytes", unsigned(code),
                  input == nullptr && input_length != 0 ? "input" : "output",
                  unsigned(input == nullptr && input_length != 0 ? input_length : output_length));
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->Parameters.DeviceIoControl.IoControlCode = code;
  stack->Parameters.DeviceIoControl.InputBufferLength = input_length;
  stack->Parameters.DeviceIoControl.OutputBufferLength = output_length;
  bool ok = true;
  switch (METHOD_FROM_CTL_CODE(code)) {
    case METHOD_BUFFERED:
      ok = attach_system_buffer(irp, std::max(input_length, output_length), input, input_length);
      if (output_length) irp->Flags |= IRP_INPUT_OPERATION;
      irp->UserBuffer = output;
      irp->Io.BufferedOutputLength = output_length;
      break;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
      ok = attach_system_buffer(irp, input_length, input, input_length) &&
           (output_length == 0 ||
            attach_locked_buffer(irp, output, output_length,
                                 METHOD_FROM_CTL_CODE(code) == METHOD_OUT_DIRECT));
      break;
    case METHOD_NEITHER:
      stack->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
      irp->UserBuffer = output;
      break;
  }
  if (!ok) {
    if (irp->Flags & IRP_DEALLOCATE_BUFFER)
      ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kSystemBufferTag);
    irp->Flags &= ~(IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | IRP_INPUT_OPERATION);
    irp->AssociatedIrp.SystemBuffer = nullptr;
  }
  return ok;
}

}  // namespace kern

PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID input,
                                   ULONG input_length, PVOID output, ULONG output_length,
                                   BOOLEAN internal, PKEVENT event, PIO_STATUS_BLOCK iosb) {
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  if (irp == nullptr) return nullptr;
  IoGetNextIrpStackLocation(irp)->MajorFunction =
      internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  if (!kern::prepare_device_control(irp, code, input, input_length, output, output_length)) {
    IoFreeIrp(irp);
    return nullptr;
  }
  irp->RequestorMode = KernelMode;
  irp->UserIosb = iosb;
  irp->UserEvent = event;
  irp->Io.CompletedByIoManager = 1;
  irp->Tail.Overlay.Thread = KeGetCurrentThread();
  return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG major, PDEVICE_OBJECT device, PVOID buffer, ULONG length,
                                  PLARGE_INTEGER offset, PKEVENT event, PIO_STATUS_BLOCK iosb) {
  const bool transfer = major == IRP_MJ_READ || major == IRP_MJ_WRITE;
  if (!transfer && major != IRP_MJ_FLUSH_BUFFERS && major != IRP_MJ_SHUTDOWN &&
      major != IRP_MJ_PNP && major != IRP_MJ_POWER)
    kern::verifier_stop("IoBuildSynchronousFsdRequest with major function 0x%02X", unsigned(major));
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  if (irp == nullptr) return nullptr;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = UCHAR(major);
  if (transfer) {
    const bool read = major == IRP_MJ_READ;
    bool ok = true;
    if (device->Flags & DO_BUFFERED_IO) {
      ok = kern::attach_system_buffer(irp, length, buffer, read ? 0 : length);
      if (read) irp->Flags |= IRP_INPUT_OPERATION;
      irp->Io.BufferedOutputLength = read ? length : 0;
      irp->UserBuffer = buffer;
    } else if (device->Flags & DO_DIRECT_IO) {
      ok = length == 0 || kern::attach_locked_buffer(irp, buffer, length, read);
    } else {
      irp->UserBuffer = buffer;
    }
    if (!ok) {
      kern::discard_built_irp(irp);
      return nullptr;
    }
    stack->Parameters.Read.Length = length;
    stack->Parameters.Read.ByteOffset.QuadPart = offset ? offset->QuadPart : 0;
  }
  irp->RequestorMode = KernelMode;
  irp->UserIosb = iosb;
  irp->UserEvent = event;
  irp->Io.CompletedByIoManager = 1;
  irp->Tail.Overlay.Thread = KeGetCurrentThread();
  return irp;
}
