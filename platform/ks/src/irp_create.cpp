// Creates: a filter by reference string, a pin relative to a filter by KSSTRING_Pin and the
// connect record and format that follow it in the name. The name is the caller's: every size is
// checked against its length, in 64 bits, before anything is read.
#include <cstring>
#include <string_view>

#include "irp_private.h"

namespace ks {

namespace {

char16_t fold(char16_t c) {
  return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c;
}

// The pin name's prefix, KSSTRING_Pin then '\', matched without regard to case.
bool names_pin(const UNICODE_STRING& name, uint64_t* prefix_bytes) {
  const std::u16string_view prefix(KSSTRING_Pin);
  const uint64_t chars = name.Length / sizeof(WCHAR);
  if (chars < prefix.size() + 1) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (fold(name.Buffer[i]) != prefix[i]) return false;
  if (name.Buffer[prefix.size()] != u'\\') return false;
  *prefix_bytes = (prefix.size() + 1) * sizeof(WCHAR);
  return true;
}

NTSTATUS open_filter(PDEVICE_OBJECT device, PFILE_OBJECT file) {
  UNICODE_STRING reference = file->FileName;
  if (reference.Length >= sizeof(WCHAR) && reference.Buffer[0] == u'\\') {
    ++reference.Buffer;
    reference.Length = USHORT(reference.Length - sizeof(WCHAR));
    reference.MaximumLength = reference.Length;
  }
  const NTSTATUS status = dispatch_of(device)->open_filter(device, file, &reference);
  if (NT_SUCCESS(status)) file->FsContext2 = reinterpret_cast<PVOID>(ObjectKind::filter);
  return status;
}

NTSTATUS open_pin(PDEVICE_OBJECT device, PFILE_OBJECT file) {
  uint64_t prefix = 0;
  if (!names_pin(file->FileName, &prefix)) return STATUS_OBJECT_NAME_INVALID;
  const uint64_t available = uint64_t(file->FileName.Length) - prefix;
  if (available < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT)) return STATUS_INVALID_PARAMETER;
  const auto* bytes = reinterpret_cast<const unsigned char*>(file->FileName.Buffer) + prefix;
  ULONG format_size = 0;
  std::memcpy(&format_size, bytes + sizeof(KSPIN_CONNECT) + offsetof(KSDATAFORMAT, FormatSize),
              sizeof format_size);
  if (format_size < sizeof(KSDATAFORMAT) ||
      uint64_t(format_size) > available - sizeof(KSPIN_CONNECT))
    return STATUS_INVALID_PARAMETER;
  // An aligned copy: the name's bytes follow text and need not be.
  const uint64_t total = sizeof(KSPIN_CONNECT) + uint64_t(format_size);
  auto* copy = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, total, kCreateTag));
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(copy, bytes, total);
  const auto* connect = reinterpret_cast<const KSPIN_CONNECT*>(copy);
  const auto* format = reinterpret_cast<const KSDATAFORMAT*>(copy + sizeof(KSPIN_CONNECT));
  const NTSTATUS status = dispatch_of(device)->open_pin(device, file, file->RelatedFileObject,
                                                        connect, format, format_size);
  ExFreePoolWithTag(copy, kCreateTag);
  if (NT_SUCCESS(status)) file->FsContext2 = reinterpret_cast<PVOID>(ObjectKind::pin);
  return status;
}

}  // namespace

NTSTATUS dispatch_create(PDEVICE_OBJECT device, PIRP irp) {
  irp->IoStatus.Information = 0;
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  NTSTATUS status;
  if (file->RelatedFileObject == nullptr)
    status = open_filter(device, file);
  else if (kind_of(file->RelatedFileObject) == ObjectKind::filter)
    status = open_pin(device, file);
  else
    status = STATUS_INVALID_DEVICE_REQUEST;  // nothing opens below a pin
  return complete_now(irp, status);
}

}  // namespace ks
