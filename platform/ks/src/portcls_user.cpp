// What applications reach through the request decoder on an adapter's device: a subdevice's
// filter by its reference string, its pins (the caller's format within one of the pin's ranges,
// then the port type's own checks), and stream requests, cancels and cleanup handed to the pin.
// Written for any port type: each offers its pins through PortControl and UserPin.
#include <cstring>
#include <string_view>

#include "portcls_user.h"

namespace ks::pcl {

namespace {

bool guid_fits(const GUID& wanted, const GUID& offered) {
  return offered == GUID_NULL || wanted == offered;  // a null GUID in a range takes any
}

// The pin's range the caller's format lies within, if any.
bool format_in_ranges(const PCPIN_DESCRIPTOR& pin, const KSDATAFORMAT& format) {
  for (ULONG i = 0; i < pin.KsPinDescriptor.DataRangesCount; ++i) {
    const KSDATARANGE* range = pin.KsPinDescriptor.DataRanges[i];
    if (range != nullptr && guid_fits(format.MajorFormat, range->MajorFormat) &&
        guid_fits(format.SubFormat, range->SubFormat) &&
        guid_fits(format.Specifier, range->Specifier))
      return true;
  }
  return false;
}

NTSTATUS open_filter(PDEVICE_OBJECT self, PFILE_OBJECT file, const UNICODE_STRING* reference) {
  AdapterDevice* adapter = adapter_of(self);
  if (adapter == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  const std::u16string_view name(reference->Buffer, reference->Length / sizeof(WCHAR));
  auto* handle =
      static_cast<UserHandle*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(UserHandle), kPoolTag));
  if (handle == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(handle, 0, sizeof *handle);
  KeWaitForSingleObject(&adapter->lock, Executive, KernelMode, FALSE, nullptr);
  for (ULONG i = 0; i < adapter->subdevice_count && handle->port == nullptr; ++i) {
    const Subdevice& subdevice = adapter->subdevices[i];
    if (!same_name(subdevice.name, name)) continue;
    PortControl* control = port_control(subdevice.port);
    if (control == nullptr) continue;
    subdevice.port->AddRef();
    handle->port = subdevice.port;
    handle->control = control;
  }
  KeReleaseMutex(&adapter->lock, FALSE);
  if (handle->port == nullptr) {
    ExFreePoolWithTag(handle, kPoolTag);
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  file->FsContext = handle;
  return STATUS_SUCCESS;
}

NTSTATUS open_pin(PDEVICE_OBJECT, PFILE_OBJECT file, PFILE_OBJECT filter,
                  const KSPIN_CONNECT* connect, const KSDATAFORMAT* format, ULONG format_size) {
  UserHandle& parent = *user_handle(filter);
  const PCFILTER_DESCRIPTOR* description = parent.control->description();
  if (description == nullptr) return STATUS_DEVICE_REMOVED;
  if (connect->PinId >= description->PinCount) return STATUS_INVALID_PARAMETER;
  if (!format_in_ranges(description->Pins[connect->PinId], *format)) return STATUS_NO_MATCH;
  auto* handle =
      static_cast<UserHandle*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(UserHandle), kPoolTag));
  if (handle == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(handle, 0, sizeof *handle);
  const NTSTATUS status =
      parent.control->open_user_pin(connect->PinId, format, format_size, &handle->pin);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(handle, kPoolTag);
    return status;
  }
  parent.port->AddRef();
  handle->port = parent.port;
  handle->control = parent.control;
  handle->pin_id = connect->PinId;
  file->FsContext = handle;
  return STATUS_SUCCESS;
}

void close(PDEVICE_OBJECT, PFILE_OBJECT file, ObjectKind) {
  UserHandle* handle = user_handle(file);
  if (handle == nullptr) return;
  file->FsContext = nullptr;
  if (handle->pin != nullptr) handle->pin->close();
  handle->port->Release();
  ExFreePoolWithTag(handle, kPoolTag);
}

NTSTATUS stream(PDEVICE_OBJECT, PIRP irp, PFILE_OBJECT file, bool write, KSSTREAM_HEADER* headers,
                ULONG count, ULONG header_size) {
  // Pins walk the headers as an array of the plain record.
  if (header_size != sizeof(KSSTREAM_HEADER)) return STATUS_INVALID_PARAMETER;
  return user_handle(file)->pin->request(irp, write, headers, count);
}

void cancel(PDEVICE_OBJECT, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  user_handle(file)->pin->cancel(irp);
}

const Dispatch kUserDispatch = {open_filter, open_pin, close, user_property, stream, cancel};

}  // namespace

const Dispatch& user_dispatch() {
  return kUserDispatch;
}

NTSTATUS user_cleanup(PDEVICE_OBJECT, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (kind_of(file) == ObjectKind::pin && user_handle(file) != nullptr)
    user_handle(file)->pin->cancel_all();  // the last handle went: what it left in flight ends
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

}  // namespace ks::pcl
