// The Rtl registry shortcuts, built on the Zw calls with a kernel handle each.
#include <string>

#include "kernel/registry.h"

namespace {

// Prefix for RTL_REGISTRY_SERVICES. It ends in a backslash, so Path is appended as is: Path u"Foo"
// gives \Registry\Machine\System\CurrentControlSet\Services\Foo.
constexpr char16_t kServicesKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

// Opens (or, with `create`, creates the last component of) the key RelativeTo and Path name.
NTSTATUS open_relative(ULONG relative_to, PCWSTR path, bool create, PHANDLE handle) {
  std::u16string name;
  // The RTL_REGISTRY_OPTIONAL bit is masked off before the base is chosen. Only ABSOLUTE, where
  // Path is the whole name, and SERVICES are accepted; any other base returns
  // STATUS_INVALID_PARAMETER without touching the handle.
  switch (relative_to & ~RTL_REGISTRY_OPTIONAL) {
    case RTL_REGISTRY_ABSOLUTE:
      break;
    case RTL_REGISTRY_SERVICES:
      name = kServicesKey;
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  if (path != nullptr) name += path;
  // UNICODE_STRING lengths are USHORT byte counts. A name over 32767 characters (65534 bytes) is
  // rejected here rather than wrapped by the casts below.
  if (name.size() * sizeof(WCHAR) > 0xFFFE) return STATUS_INVALID_PARAMETER;
  // The counted string points into `name`, which is a local, so it stays valid for the Zw call
  // that follows.
  UNICODE_STRING text{USHORT(name.size() * sizeof(WCHAR)), USHORT(name.size() * sizeof(WCHAR)),
                      name.data()};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  // Creating asks for KEY_ALL_ACCESS and opening only for KEY_READ. Both give a kernel handle
  // because of OBJ_KERNEL_HANDLE.
  return create ? ZwCreateKey(handle, KEY_ALL_ACCESS, &attributes, 0, nullptr,
                              REG_OPTION_NON_VOLATILE, nullptr)
                : ZwOpenKey(handle, KEY_READ, &attributes);
}

}  // namespace

NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path) {
  HANDLE key = nullptr;
  // The handle only shows whether the key exists, so it is closed as soon as the open succeeds.
  const NTSTATUS status = open_relative(RelativeTo, Path, false, &key);
  if (NT_SUCCESS(status)) ZwClose(key);
  return status;
}

NTSTATUS RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path) {
  HANDLE key = nullptr;
  const NTSTATUS status = open_relative(RelativeTo, Path, true, &key);
  if (NT_SUCCESS(status)) ZwClose(key);
  return status;
}

NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                               PVOID ValueData, ULONG ValueLength) {
  HANDLE key = nullptr;
  // Writing opens with create set, so a missing key is created before the value is set.
  NTSTATUS status = open_relative(RelativeTo, Path, true, &key);
  if (!NT_SUCCESS(status)) return status;
  // A null ValueName becomes the empty name. The UNICODE_STRING below borrows this local's buffer.
  std::u16string name = ValueName ? ValueName : u"";
  UNICODE_STRING value_name{USHORT(name.size() * sizeof(WCHAR)),
                            USHORT(name.size() * sizeof(WCHAR)), name.data()};
  status = ZwSetValueKey(key, &value_name, 0, ValueType, ValueData, ValueLength);
  ZwClose(key);
  return status;
}
