// A synchronous device control on a file handle, as NtDeviceIoControlFile does it for a caller
// that waits: the handle checked against the code's required access, the buffers prepared for
// the code's method, the request sent to the top of the stack and waited for when pended.
#include <cstdint>

#include "io_private.h"

namespace kern {

namespace {

// Rights a handle needs for a control code (its access bits).
ACCESS_MASK rights_for(ULONG code) {
  const ULONG access = ACCESS_FROM_CTL_CODE(code);
  return ((access & FILE_READ_ACCESS) ? FILE_READ_DATA : 0) |
         ((access & FILE_WRITE_ACCESS) ? FILE_WRITE_DATA : 0);
}

// What probing a user buffer finds: a range of non-zero length that starts in the never-mapped
// first 64 KiB (a null pointer) or wraps faults, as ProbeForRead and ProbeForWrite would.
bool user_range_valid(const void* buffer, ULONG length) {
  constexpr uintptr_t kLowestUserAddress = 0x10000;
  if (length == 0) return true;
  const auto begin = reinterpret_cast<uintptr_t>(buffer);
  return begin >= kLowestUserAddress && begin <= UINTPTR_MAX - length;
}

}  // namespace

NTSTATUS reference_file_for_control(HANDLE handle, KPROCESSOR_MODE mode, ULONG code,
                                    const void* input, ULONG input_length, void* output,
                                    ULONG output_length, PFILE_OBJECT* out) {
  *out = nullptr;
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    verifier_stop("device control on a handle above PASSIVE_LEVEL");
  // Probed before anything is built: the I/O manager copies from and to these buffers.
  if (mode == UserMode &&
      (!user_range_valid(input, input_length) || !user_range_valid(output, output_length)))
    return STATUS_ACCESS_VIOLATION;
  PVOID object = nullptr;
  OBJECT_HANDLE_INFORMATION handle_info{};
  const NTSTATUS status =
      ObReferenceObjectByHandle(handle, 0, IoFileObjectType, mode, &object, &handle_info);
  if (!NT_SUCCESS(status)) return status;
  auto* file = static_cast<PFILE_OBJECT>(object);
  const ACCESS_MASK needed = rights_for(code);
  if (mode == UserMode && (handle_info.GrantedAccess & needed) != needed) {
    ObDereferenceObject(file);
    return STATUS_ACCESS_DENIED;
  }
  *out = file;
  return STATUS_SUCCESS;
}

PIRP build_file_control(PFILE_OBJECT file, PDEVICE_OBJECT top, KPROCESSOR_MODE mode, ULONG code,
                        const void* input, ULONG input_length, void* output,
                        ULONG output_length) {
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (irp == nullptr) return nullptr;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  stack->FileObject = file;
  if (!prepare_device_control(irp, code, input, input_length, output, output_length)) {
    IoFreeIrp(irp);
    return nullptr;
  }
  irp->RequestorMode = mode;
  irp->Tail.Overlay.OriginalFileObject = file;
  return irp;
}

NTSTATUS IoManager::device_io_control(HANDLE handle, KPROCESSOR_MODE mode, ULONG code,
                                      const void* input, ULONG input_length, void* output,
                                      ULONG output_length, ULONG_PTR* information) {
  *information = 0;
  PFILE_OBJECT file;
  NTSTATUS status = reference_file_for_control(handle, mode, code, input, input_length, output,
                                               output_length, &file);
  if (!NT_SUCCESS(status)) return status;
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->DeviceObject);
  PIRP irp =
      build_file_control(file, top, mode, code, input, input_length, output, output_length);
  if (irp == nullptr) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else {
    irp->Flags |= IRP_SYNCHRONOUS_API;
    status = send_and_wait(top, irp, information);
  }
  ObDereferenceObject(top);
  ObDereferenceObject(file);
  return status;
}

}  // namespace kern
