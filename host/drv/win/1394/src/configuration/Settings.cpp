/*
 * Keeps driver settings as values under the service key. Each call opens the key through
 * ServiceKey, turns the narrow value name into a counted UTF-16 string through ValueName, does one
 * set or one query, and closes the key on return, so no handle is kept between calls. The typed
 * wrappers build on read_value and write_value: DWORDs that write their fallback back when the
 * value is missing, 8-byte little-endian binary values for GUIDs, and strings widened or narrowed
 * one byte or code unit at a time. The name_* helpers format value names into kSettingNameBytes
 * buffers, and the device-state pair keys one DWORD per device GUID.
 */
#include "Settings.h"

#include <cstdio>
#include <cstring>

#include "DeviceRecord.h"
#include "DriverPoolTag.h"
#include "kernel/registry.h"
#include "kernel/string.h"

namespace orvane {

namespace {

// A value name as a counted UTF-16 string on the stack.
class ValueName {
 public:
  // Names longer than kSettingNameBytes - 1 are cut. Each byte goes through UCHAR before widening,
  // so a byte of 0x80 or above becomes code unit 0x0080 to 0x00FF rather than a sign-extended
  // value.
  explicit ValueName(const char* name) {
    size_t n = std::strlen(name);
    if (n >= kSettingNameBytes) n = kSettingNameBytes - 1;
    for (size_t i = 0; i < n; ++i) text_[i] = WCHAR(UCHAR(name[i]));
    text_[n] = 0;
    string_.Buffer = text_;
    string_.Length = USHORT(n * sizeof(WCHAR));
    string_.MaximumLength = USHORT((n + 1) * sizeof(WCHAR));
  }
  PUNICODE_STRING get() { return &string_; }

 private:
  WCHAR text_[kSettingNameBytes];
  UNICODE_STRING string_;
};

// The service key, open for as long as the object lives.
class ServiceKey {
 public:
  // The open status is kept because the destructor closes the handle only when the open succeeded.
  // Copying is deleted so the handle is closed exactly once.
  ServiceKey(PCUNICODE_STRING path, ACCESS_MASK access) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(path),
                               OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    status_ = ZwOpenKey(&handle_, access, &attributes);
  }
  ~ServiceKey() {
    if (NT_SUCCESS(status_)) ZwClose(handle_);
  }
  ServiceKey(const ServiceKey&) = delete;
  ServiceKey& operator=(const ServiceKey&) = delete;
  NTSTATUS status() const { return status_; }
  HANDLE handle() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
  NTSTATUS status_;
};

NTSTATUS write_value(PCUNICODE_STRING path, const char* name, ULONG type, const void* data,
                     ULONG bytes) {
  // The key is opened with set-value access only for this one write and closed when `key` goes out
  // of scope.
  ServiceKey key(path, KEY_SET_VALUE);
  if (!NT_SUCCESS(key.status())) return key.status();
  ValueName value_name(name);
  return ZwSetValueKey(key.handle(), value_name.get(), 0, type, const_cast<void*>(data), bytes);
}

// Reads a value of `type` into `data`; it must be exactly `bytes` long unless `exact` is false,
// in which case up to `bytes` are copied and `*read` receives the stored length. One query into a
// bounded buffer: the values here are small, and a longer one fails like any failed read.
NTSTATUS read_value(PCUNICODE_STRING path, const char* name, ULONG type, void* data, ULONG bytes,
                    bool exact, ULONG* read = nullptr) {
  ServiceKey key(path, KEY_QUERY_VALUE);
  if (!NT_SUCCESS(key.status())) return key.status();
  ValueName value_name(name);
  constexpr ULONG kMaxData = 520;
  alignas(8) UCHAR buffer[offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) + kMaxData];
  auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
  ULONG needed = 0;
  const NTSTATUS status = ZwQueryValueKey(
      key.handle(), value_name.get(), KeyValuePartialInformation, info, sizeof(buffer), &needed);
  if (!NT_SUCCESS(status)) return status;
  // The stored type must match. With `exact`, the length must match as well: a REG_BINARY of 6
  // bytes read as 8 fails with STATUS_OBJECT_TYPE_MISMATCH and leaves `data` untouched. Without
  // `exact`, the smaller of the stored and the requested length is copied.
  if (info->Type != type || (exact && info->DataLength != bytes))
    return STATUS_OBJECT_TYPE_MISMATCH;
  std::memcpy(data, info->Data, info->DataLength < bytes ? info->DataLength : bytes);
  if (read) *read = info->DataLength;
  return status;
}

}  // namespace

void name_device_disabled(char (&out)[kSettingNameBytes], ULONGLONG guid) {
  // %016llx always gives 16 zero-padded hex digits, so each GUID maps to one fixed name.
  std::snprintf(out, sizeof(out), "DeviceDisabled %016llx", static_cast<unsigned long long>(guid));
}

void name_nickname(char (&out)[kSettingNameBytes], ULONGLONG guid) {
  std::snprintf(out, sizeof(out), "KOVAII %016llx", static_cast<unsigned long long>(guid));
}

namespace {
const char* field_suffix(RouteField field) {
  switch (field) {
    case RouteField::Device:
      return "Device Index";
    case RouteField::Transceiver:
      return "Transciever Index";  // spelled so in every stored name
    case RouteField::Channel:
      return "Channel Index";
  }
  // Reached only for a value outside the three enumerators; the name then ends in an empty suffix.
  return "";
}
}  // namespace

void name_route(char (&out)[kSettingNameBytes], RouteSide side, ULONG position, RouteField field) {
  // %03u pads the position to three digits: Out, position 7, Channel gives "WDM Out Seq 007
  // Channel Index".
  std::snprintf(out, sizeof(out), "WDM %s Seq %03u %s", side == RouteSide::Out ? "Out" : "In",
                unsigned(position), field_suffix(field));
}

void name_ac3_route(char (&out)[kSettingNameBytes], ULONG route, RouteField field) {
  std::snprintf(out, sizeof(out), "AC3%u %s", unsigned(route), field_suffix(field));
}

// `*value` always ends up set. It gets the stored DWORD on success and the fallback otherwise. A
// missing value is also created with the fallback, and the write's status is returned, so a first
// read of a new name succeeds with the fallback. Any other failure returns its own status.
NTSTATUS settings_read(PCUNICODE_STRING service_path, const char* name, ULONG* value,
                       ULONG fallback) {
  ULONG stored = 0;
  NTSTATUS status = read_value(service_path, name, REG_DWORD, &stored, sizeof(stored), true);
  if (NT_SUCCESS(status)) {
    *value = stored;
    return status;
  }
  *value = fallback;
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) status = settings_write(service_path, name, fallback);
  return status;
}

NTSTATUS settings_write(PCUNICODE_STRING service_path, const char* name, ULONG value) {
  return write_value(service_path, name, REG_DWORD, &value, sizeof(value));
}

NTSTATUS settings_read_binary(PCUNICODE_STRING service_path, const char* name, ULONGLONG* value) {
  UCHAR bytes[8];
  const NTSTATUS status = read_value(service_path, name, REG_BINARY, bytes, sizeof(bytes), true);
  if (NT_SUCCESS(status)) {
    ULONGLONG v = 0;
    // bytes[0] is the least significant byte: stored 01 02 00 00 00 00 00 00 reads as 0x0201.
    for (int i = 7; i >= 0; --i) v = v << 8 | bytes[i];
    *value = v;
  }
  return status;
}

NTSTATUS settings_write_binary(PCUNICODE_STRING service_path, const char* name, ULONGLONG value) {
  UCHAR bytes[8];
  // The exact inverse of settings_read_binary's byte order, so a GUID written here reads back
  // unchanged.
  for (int i = 0; i < 8; ++i) bytes[i] = UCHAR(value >> (8 * i));
  return write_value(service_path, name, REG_BINARY, bytes, sizeof(bytes));
}

NTSTATUS settings_read_string(PCUNICODE_STRING service_path, const char* name, char* text,
                              size_t capacity) {
  if (capacity == 0) return STATUS_INVALID_PARAMETER;
  text[0] = 0;
  constexpr ULONG kMaxChars = 256;
  WCHAR wide[kMaxChars];
  ULONG stored = 0;
  const NTSTATUS status =
      read_value(service_path, name, REG_SZ, wide, sizeof(wide), false, &stored);
  if (!NT_SUCCESS(status)) return status;
  // `stored` is the full stored length and can exceed the buffer, so it is clamped to `wide`
  // before counting characters. Copying stops at a NUL, at capacity - 1, or at the end. Code units
  // of 0x100 and above become '?'.
  const size_t chars = (stored < sizeof(wide) ? stored : sizeof(wide)) / sizeof(WCHAR);
  size_t n = 0;
  for (; n < chars && n + 1 < capacity && wide[n] != 0; ++n)
    text[n] = wide[n] < 0x100 ? char(wide[n]) : '?';
  text[n] = 0;
  return status;
}

NTSTATUS settings_write_string(PCUNICODE_STRING service_path, const char* name, const char* text) {
  const size_t n = std::strlen(text);
  // The length includes the terminating NUL, so the stored REG_SZ is NUL-terminated. The buffer
  // comes from paged pool.
  const ULONG bytes = ULONG((n + 1) * sizeof(WCHAR));
  auto* wide = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, bytes, kDriverTag));
  if (wide == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  for (size_t i = 0; i < n; ++i) wide[i] = WCHAR(UCHAR(text[i]));
  wide[n] = 0;
  const NTSTATUS status = write_value(service_path, name, REG_SZ, wide, bytes);
  ExFreePool(wide);
  return status;
}

NTSTATUS settings_device_state_read(PCUNICODE_STRING service_path, ULONGLONG guid, ULONG* state) {
  char name[kSettingNameBytes];
  name_device_disabled(name, guid);
  ULONG stored = kDeviceStateActive;
  const NTSTATUS status = settings_read(service_path, name, &stored, kDeviceStateActive);
  *state = stored == kDeviceStateDisabled ? kDeviceStateDisabled : kDeviceStateActive;
  return status;
}

NTSTATUS settings_device_state_write(PCUNICODE_STRING service_path, ULONGLONG guid, ULONG state) {
  // Only the two known states are written; anything else is rejected before the key is opened.
  if (state != kDeviceStateActive && state != kDeviceStateDisabled) return STATUS_INVALID_PARAMETER;
  char name[kSettingNameBytes];
  name_device_disabled(name, guid);
  return settings_write(service_path, name, state);
}

}  // namespace orvane
