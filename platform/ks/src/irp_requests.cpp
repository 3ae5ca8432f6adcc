// Property and stream requests. Both come with the caller's pointers (METHOD_NEITHER); they are
// checked, copied to one system buffer the I/O manager frees, and the answer goes back through
// that buffer when the request completes.
#include <cstring>

#include "irp_private.h"

namespace ks {

namespace {

constexpr ULONG kSystemBufferTag = PoolTag("IoSb");  // the I/O manager frees system buffers

// Hands `buffer` to the IRP as its system buffer; `copy_back` bytes of it return to the caller's
// output buffer when the request succeeds (as many as IoStatus.Information says).
void attach(PIRP irp, void* buffer, ULONG copy_back) {
  irp->AssociatedIrp.SystemBuffer = buffer;
  irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
  if (copy_back) irp->Flags |= IRP_INPUT_OPERATION;
  irp->Io.BufferedOutputLength = copy_back;
}

}  // namespace

bool plausible_user_range(const void* start, uint64_t length) {
  constexpr uint64_t kLowest = 0x10000;
  const auto begin = uint64_t(reinterpret_cast<uintptr_t>(start));
  if (length == 0) return true;
  return begin >= kLowest && begin <= UINT64_MAX - length;
}

NTSTATUS decode_property(PDEVICE_OBJECT device, PIRP irp, ObjectKind kind) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const uint64_t in = stack->Parameters.DeviceIoControl.InputBufferLength;
  const uint64_t out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  const void* user_property = stack->Parameters.DeviceIoControl.Type3InputBuffer;
  void* user_data = irp->UserBuffer;
  if (in < sizeof(KSPROPERTY) || user_property == nullptr || (out != 0 && user_data == nullptr))
    return complete_now(irp, STATUS_INVALID_BUFFER_SIZE);
  if (in + out > kMaxPropertyBytes) return complete_now(irp, STATUS_INVALID_BUFFER_SIZE);
  if (irp->RequestorMode == UserMode &&
      (!plausible_user_range(user_property, in) || !plausible_user_range(user_data, out)))
    return complete_now(irp, STATUS_ACCESS_VIOLATION);
  // The data first (what goes back), the property after it, 8-aligned.
  const uint64_t property_offset = (out + 7) & ~uint64_t{7};
  auto* buffer = static_cast<unsigned char*>(
      ExAllocatePoolWithTag(NonPagedPool, property_offset + in, kSystemBufferTag));
  if (buffer == nullptr) return complete_now(irp, STATUS_INSUFFICIENT_RESOURCES);
  auto* property = reinterpret_cast<KSPROPERTY*>(buffer + property_offset);
  std::memcpy(property, user_property, in);
  const bool set = (property->Flags & KSPROPERTY_TYPE_SET) != 0;
  if (set && out != 0)
    std::memcpy(buffer, user_data, out);
  else
    std::memset(buffer, 0, property_offset);
  attach(irp, buffer, set ? 0 : ULONG(out));
  const NTSTATUS status =
      dispatch_of(device)->property(device, irp, stack->FileObject, kind, property, ULONG(in),
                                    out ? buffer : nullptr, ULONG(out));
  if (status != STATUS_PENDING && set) irp->IoStatus.Information = 0;
  return finish(irp, status);
}

NTSTATUS decode_stream(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const bool write =
      stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_KS_WRITE_STREAM;
  const uint64_t length = stack->Parameters.DeviceIoControl.OutputBufferLength;
  const void* user_headers = irp->UserBuffer;
  if (length < sizeof(KSSTREAM_HEADER) || user_headers == nullptr)
    return complete_now(irp, STATUS_INVALID_BUFFER_SIZE);
  if (irp->RequestorMode == UserMode && !plausible_user_range(user_headers, length))
    return complete_now(irp, STATUS_ACCESS_VIOLATION);
  // One Size for every header; it divides the buffer exactly.
  ULONG size = 0;
  std::memcpy(&size, user_headers, sizeof size);
  if (size < sizeof(KSSTREAM_HEADER) || size % alignof(KSSTREAM_HEADER) != 0 || length % size != 0 ||
      length / size > kMaxStreamHeaders)
    return complete_now(irp, STATUS_INVALID_BUFFER_SIZE);
  const auto count = ULONG(length / size);
  auto* buffer = static_cast<unsigned char*>(
      ExAllocatePoolWithTag(NonPagedPool, length, kSystemBufferTag));
  if (buffer == nullptr) return complete_now(irp, STATUS_INSUFFICIENT_RESOURCES);
  std::memcpy(buffer, user_headers, length);
  attach(irp, buffer, ULONG(length));
  for (ULONG i = 0; i < count; ++i) {
    const auto* header = reinterpret_cast<const KSSTREAM_HEADER*>(buffer + uint64_t(i) * size);
    const bool valid = header->Size == size && header->DataUsed <= header->FrameExtent &&
                       (header->FrameExtent == 0 || header->Data != nullptr) &&
                       (irp->RequestorMode != UserMode ||
                        plausible_user_range(header->Data, header->FrameExtent));
    if (!valid) return complete_now(irp, STATUS_INVALID_PARAMETER);
  }
  const NTSTATUS status = dispatch_of(device)->stream(
      device, irp, stack->FileObject, write, reinterpret_cast<KSSTREAM_HEADER*>(buffer), count,
      size);
  if (status == STATUS_PENDING) return status;
  complete_stream(irp, status);
  return status;
}

}  // namespace ks
