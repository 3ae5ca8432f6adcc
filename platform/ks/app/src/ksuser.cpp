/*
 * Opens a kernel-streaming pin by naming it: the KSSTRING_Pin text, a backslash, then the raw
 * connect record and data format copied byte for byte into the UTF-16 name. NtCreateFile then
 * opens that name relative to the filter handle. KsCreatePin works out the byte count from the
 * FormatSize of the format that follows the connect record.
 */
#include "ksapp/ksuser.h"

#include <cstring>
#include <string>

#include "win32/ntfile.h"

namespace ksapp {

DWORD create_pin_from_bytes(HANDLE filter, const void* bytes, size_t size,
                            ACCESS_MASK desired_access, PHANDLE pin) {
  *pin = nullptr;
  std::u16string name(KSSTRING_Pin);
  name += u'\\';
  const size_t prefix = name.size();
  // Rounds up to whole char16_t units, so 5 bytes take 3 units, or 6 bytes, and the sixth comes
  // from the zero fill of resize.
  name.resize(prefix + (size + 1) / sizeof(char16_t));  // an odd byte count ends in a zero byte
  if (size) std::memcpy(name.data() + prefix, bytes, size);
  // UNICODE_STRING lengths are USHORT byte counts, so the whole name, prefix included, must fit in
  // 0xFFFE bytes. The check runs after the name is built.
  if (name.size() * sizeof(char16_t) > 0xFFFE) return ERROR_INVALID_PARAMETER;
  UNICODE_STRING text{USHORT(name.size() * sizeof(char16_t)),
                      USHORT(name.size() * sizeof(char16_t)), name.data()};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, filter, nullptr);
  IO_STATUS_BLOCK iosb{};
  const NTSTATUS status = NtCreateFile(pin, desired_access, &attributes, &iosb, nullptr, 0, 0,
                                       FILE_OPEN, 0, nullptr, 0);
  // NTSTATUS failures are converted to Win32 error codes, so callers only ever see DWORD results.
  return NT_SUCCESS(status) ? ERROR_SUCCESS : RtlNtStatusToDosError(status);
}

}  // namespace ksapp

DWORD KsCreatePin(HANDLE filter, PKSPIN_CONNECT connect, ACCESS_MASK desired_access, PHANDLE pin) {
  if (connect == nullptr || pin == nullptr) return ERROR_INVALID_PARAMETER;
  // The caller must place the KSDATAFORMAT directly after the connect record, because its
  // FormatSize decides how many bytes go into the name.
  const auto* format = reinterpret_cast<const KSDATAFORMAT*>(connect + 1);
  return ksapp::create_pin_from_bytes(filter, connect, sizeof(KSPIN_CONNECT) + format->FormatSize,
                                      desired_access, pin);
}
