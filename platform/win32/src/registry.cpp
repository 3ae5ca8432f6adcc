// The user-mode registry API as a layer over the kernel's Zw* calls: handles go into the calling
// process's handle table like any key handle.
#include "win32/registry.h"

#include <cstring>
#include <string>
#include <vector>

#include "user_context.h"
#include "win32/emu/Environment.h"

namespace {

// HKEY_LOCAL_MACHINE maps to kMachine and HKEY_CLASSES_ROOT to the Classes key beneath it, so both
// predefined keys lie in the same tree.
constexpr char16_t kMachine[] = u"\\Registry\\Machine";
constexpr char16_t kClasses[] = u"\\Registry\\Machine\\SOFTWARE\\Classes";

// Each byte becomes one UTF-16 unit without code-page conversion. A null text gives an empty
// string, which open_step treats as the key itself.
std::u16string widen(const char* text) {
  std::u16string out;
  for (const char* c = text; c != nullptr && *c != 0; ++c) out += char16_t(static_cast<unsigned char>(*c));
  return out;
}

std::string narrow(const char16_t* text, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) out += text[i] < 0x80 ? char(text[i]) : '?';
  return out;
}

// Two statuses get fixed codes before the general conversion: an undeletable key reports access
// denied, and a deleted key reports an invalid handle.
LSTATUS error_of(NTSTATUS status) {
  if (status == STATUS_CANNOT_DELETE) return ERROR_ACCESS_DENIED;
  if (status == STATUS_KEY_DELETED) return ERROR_INVALID_HANDLE;
  return LSTATUS(RtlNtStatusToDosError(status));
}

// The root path of a predefined key; null for a key handle.
const char16_t* predefined(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return kMachine;
  if (key == HKEY_CLASSES_ROOT) return kClasses;
  return nullptr;
}

// Opens or creates one step: `name` relative to `key` (or under a predefined root).
NTSTATUS open_step(HKEY key, const std::u16string& name, REGSAM desired, bool create,
                   HANDLE* handle, ULONG* disposition) {
  // A predefined key becomes an absolute path with no root, while any other key is used as the
  // root handle and the name stays relative. Example: HKEY_CLASSES_ROOT with Foo gives
  // \Registry\Machine\SOFTWARE\Classes\Foo.
  std::u16string path = name;
  HANDLE root = nullptr;
  if (const char16_t* base = predefined(key)) {
    path = name.empty() ? std::u16string(base) : std::u16string(base) + u"\\" + name;
  } else {
    root = reinterpret_cast<HANDLE>(key);
  }
  // Length and MaximumLength are byte counts, two per UTF-16 unit. Buffer points into path, which
  // lives until the Zw call returns.
  UNICODE_STRING text{USHORT(path.size() * 2), USHORT(path.size() * 2), path.data()};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, root, nullptr);
  if (!create) return ZwOpenKey(handle, desired, &attributes);
  // disposition receives whether the key was created or already existed.
  return ZwCreateKey(handle, desired, &attributes, 0, nullptr, 0, disposition);
}

// Access that changes the registry: a process that is not elevated may not ask for it under HKLM
// (every key this API reaches).
constexpr REGSAM kWriteAccess = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE |
                                0x00040000 /* WRITE_DAC */ | 0x00080000 /* WRITE_OWNER */ | GENERIC_WRITE | GENERIC_ALL |
                                MAXIMUM_ALLOWED;

// Only a request containing a write bit checks elevation, so a read-only request passes without
// looking at the process. Example: KEY_QUERY_VALUE passes, while KEY_SET_VALUE needs an elevated
// process.
bool may_write(REGSAM desired) {
  if ((desired & kWriteAccess) == 0) return true;
  kern::Process& process = win32::user_process();
  return win32::Environment::of(process.kernel()).elevated(process.id());
}

std::vector<std::u16string> components(const char* subkey) {
  std::vector<std::u16string> parts;
  std::u16string part;
  for (const char* c = subkey; c != nullptr && *c != 0; ++c) {
    if (*c == '\\') {
      if (!part.empty()) parts.push_back(std::move(part));
      part.clear();
    } else {
      part += char16_t(static_cast<unsigned char>(*c));
    }
  }
  if (!part.empty()) parts.push_back(std::move(part));
  return parts;
}

}  // namespace

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subkey, DWORD, REGSAM desired, PHKEY result) {
  win32::user_process();
  // *result is set to null before any other check, so every later failure leaves it null.
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (!may_write(desired)) return ERROR_ACCESS_DENIED;
  HANDLE handle = nullptr;
  const NTSTATUS status = open_step(key, widen(subkey), desired, false, &handle, nullptr);
  if (!NT_SUCCESS(status)) return error_of(status);
  *result = reinterpret_cast<HKEY>(handle);
  return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subkey, DWORD, LPSTR, DWORD options, REGSAM desired,
                        LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition) {
  win32::user_process();
  // Only REG_OPTION_NON_VOLATILE is accepted; any other options value fails.
  if (result == nullptr || options != REG_OPTION_NON_VOLATILE) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  // Creation always checks KEY_CREATE_SUB_KEY, so a process that is not elevated is refused here
  // even if its desired access is read-only.
  if (!may_write(KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
  // One key at a time, each relative to the one before.
  std::vector<std::u16string> parts = components(subkey);
  if (key == HKEY_CLASSES_ROOT) {
    // The branch itself may not exist yet on a fresh machine: make it on the way.
    parts.insert(parts.begin(), {u"SOFTWARE", u"Classes"});
    key = HKEY_LOCAL_MACHINE;
  }
  HKEY at = key;
  HANDLE owned = nullptr;
  ULONG last = REG_OPENED_EXISTING_KEY;
  NTSTATUS status = STATUS_SUCCESS;
  // With no parts the loop does nothing: the key itself is opened, not created, and last keeps
  // REG_OPENED_EXISTING_KEY.
  if (parts.empty()) status = open_step(key, u"", desired, false, &owned, nullptr);
  for (size_t i = 0; i < parts.size() && NT_SUCCESS(status); ++i) {
    HANDLE next = nullptr;
    const bool final_part = i + 1 == parts.size();
    // Intermediate keys are opened with only KEY_CREATE_SUB_KEY, and only the final part gets the
    // caller's access. last ends up holding the final step's disposition.
    status = open_step(at, parts[i], final_part ? desired : KEY_CREATE_SUB_KEY, true, &next, &last);
    // The previous step's handle is closed once its child is opened. The starting key is never in
    // owned, so the caller's handle is never closed.
    if (owned != nullptr) ZwClose(owned);
    owned = next;
    at = reinterpret_cast<HKEY>(next);
  }
  if (!NT_SUCCESS(status)) {
    // After a failed step, owned is whatever that step wrote to next, because the earlier handle
    // was already closed in the loop.
    if (owned != nullptr) ZwClose(owned);
    return error_of(status);
  }
  *result = reinterpret_cast<HKEY>(owned);
  if (disposition != nullptr) *disposition = last;
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
  win32::user_process();
  // Predefined keys are not handles, so closing one succeeds without a kernel call.
  if (predefined(key) != nullptr) return ERROR_SUCCESS;
  const NTSTATUS status = ZwClose(reinterpret_cast<HANDLE>(key));
  return NT_SUCCESS(status) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

namespace {

// Runs `fn(handle)` on the key itself: a predefined key is opened for the call.
template <typename Fn>
LSTATUS with_key(HKEY key, REGSAM desired, Fn fn) {
  // A key handle is passed through and stays open. A predefined key instead gets a temporary
  // handle, which is closed after fn returns, whatever its result.
  if (predefined(key) == nullptr) return fn(reinterpret_cast<HANDLE>(key));
  // Only the predefined path checks elevation here, because a key handle already carries the
  // access it was opened with.
  if (!may_write(desired)) return ERROR_ACCESS_DENIED;
  HANDLE handle = nullptr;
  const NTSTATUS status = open_step(key, u"", desired, false, &handle, nullptr);
  if (!NT_SUCCESS(status)) return error_of(status);
  const LSTATUS result = fn(handle);
  ZwClose(handle);
  return result;
}

}  // namespace

LSTATUS RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD size) {
  win32::user_process();
  if (reserved != nullptr || (data != nullptr && size == nullptr)) return ERROR_INVALID_PARAMETER;
  return with_key(key, KEY_QUERY_VALUE, [&](HANDLE handle) -> LSTATUS {
    std::u16string wide = widen(name);
    UNICODE_STRING value_name{USHORT(wide.size() * 2), USHORT(wide.size() * 2), wide.data()};
    ULONG length = 0;
    // The first call passes no buffer, only to learn the record size. Any status other than a
    // too-small buffer, such as a missing value, ends the query with its converted code.
    NTSTATUS status =
        ZwQueryValueKey(handle, &value_name, KeyValuePartialInformation, nullptr, 0, &length);
    if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW)
      return error_of(status);
    std::vector<UCHAR> record(length);
    status = ZwQueryValueKey(handle, &value_name, KeyValuePartialInformation, record.data(),
                             length, &length);
    if (!NT_SUCCESS(status)) return error_of(status);
    const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(record.data());
    std::string bytes(reinterpret_cast<const char*>(info->Data), info->DataLength);
    // String types are stored as UTF-16 and narrowed to one byte per unit, so the size reported is
    // the narrowed length. Example: a stored "ab\0" of 6 bytes gives the caller 3.
    if (info->Type == REG_SZ || info->Type == REG_EXPAND_SZ) {
      std::u16string text(info->DataLength / 2, u'\0');
      std::memcpy(text.data(), info->Data, text.size() * 2);
      bytes = narrow(text.data(), text.size());
    }
    if (type != nullptr) *type = info->Type;
    if (size == nullptr) return ERROR_SUCCESS;
    // *size is in and out: it is read as the room available, then always set to the size needed.
    // With data null the call only reports the size; with too little room it returns
    // ERROR_MORE_DATA and copies nothing.
    const DWORD room = *size;
    *size = DWORD(bytes.size());
    if (data == nullptr) return ERROR_SUCCESS;
    if (room < bytes.size()) return ERROR_MORE_DATA;
    std::memcpy(data, bytes.data(), bytes.size());
    return ERROR_SUCCESS;
  });
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  win32::user_process();
  // Null data with size 0 is allowed and stores an empty value.
  if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
  return with_key(key, KEY_SET_VALUE, [&](HANDLE handle) -> LSTATUS {
    std::u16string wide = widen(name);
    UNICODE_STRING value_name{USHORT(wide.size() * 2), USHORT(wide.size() * 2), wide.data()};
    std::vector<UCHAR> stored(data, data + size);
    // Example: "hi\0" with size 3 is stored as 6 bytes.
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
      // The ANSI bytes as given, each widened: a terminator stays a terminator.
      std::u16string text;
      for (DWORD i = 0; i < size; ++i) text += char16_t(data[i]);
      stored.assign(reinterpret_cast<const UCHAR*>(text.data()),
                    reinterpret_cast<const UCHAR*>(text.data()) + text.size() * 2);
    }
    const NTSTATUS status =
        ZwSetValueKey(handle, &value_name, 0, type, stored.data(), ULONG(stored.size()));
    return NT_SUCCESS(status) ? ERROR_SUCCESS : error_of(status);
  });
}

LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD name_size, LPDWORD reserved,
                      LPSTR, LPDWORD, PFILETIME last_write) {
  win32::user_process();
  if (name == nullptr || name_size == nullptr || reserved != nullptr) return ERROR_INVALID_PARAMETER;
  return with_key(key, KEY_ENUMERATE_SUB_KEYS, [&](HANDLE handle) -> LSTATUS {
    ULONG length = 0;
    // This is the same size probe as in RegQueryValueExA. An index past the last subkey gives
    // ERROR_NO_MORE_ITEMS.
    NTSTATUS status = ZwEnumerateKey(handle, index, KeyBasicInformation, nullptr, 0, &length);
    if (status == STATUS_NO_MORE_ENTRIES) return ERROR_NO_MORE_ITEMS;
    if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW)
      return error_of(status);
    std::vector<UCHAR> record(length);
    status = ZwEnumerateKey(handle, index, KeyBasicInformation, record.data(), length, &length);
    if (!NT_SUCCESS(status)) return error_of(status);
    const auto* info = reinterpret_cast<const KEY_BASIC_INFORMATION*>(record.data());
    const std::string text =
        narrow(reinterpret_cast<const char16_t*>(info->Name), info->NameLength / 2);
    // On input, *name_size counts characters including the terminator; on output it excludes it.
    // If the buffer is too small, ERROR_MORE_DATA is returned and *name_size is left unchanged.
    if (*name_size < text.size() + 1) return ERROR_MORE_DATA;
    std::memcpy(name, text.c_str(), text.size() + 1);
    *name_size = DWORD(text.size());
    if (last_write != nullptr) {
      // The 64-bit last-write time is split into the FILETIME's low and high 32-bit halves.
      last_write->dwLowDateTime = DWORD(info->LastWriteTime.QuadPart);
      last_write->dwHighDateTime = DWORD(info->LastWriteTime.QuadPart >> 32);
    }
    return ERROR_SUCCESS;
  });
}

LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subkey) {
  win32::user_process();
  // A null or empty subkey is refused, so an empty name cannot reach the key itself.
  if (subkey == nullptr || subkey[0] == 0) return ERROR_INVALID_PARAMETER;
  if (!may_write(DELETE)) return ERROR_ACCESS_DENIED;
  HANDLE handle = nullptr;
  // Only the named key is opened, with DELETE alone, and its handle is closed whatever ZwDeleteKey
  // returns.
  NTSTATUS status = open_step(key, widen(subkey), DELETE, false, &handle, nullptr);
  if (!NT_SUCCESS(status)) return error_of(status);
  status = ZwDeleteKey(handle);
  ZwClose(handle);
  return NT_SUCCESS(status) ? ERROR_SUCCESS : error_of(status);
}

LSTATUS RegDeleteValueA(HKEY key, LPCSTR name) {
  win32::user_process();
  // Deleting a value needs KEY_SET_VALUE, so on a predefined key it needs elevation just as
  // RegSetValueExA does.
  return with_key(key, KEY_SET_VALUE, [&](HANDLE handle) -> LSTATUS {
    std::u16string wide = widen(name);
    UNICODE_STRING value_name{USHORT(wide.size() * 2), USHORT(wide.size() * 2), wide.data()};
    const NTSTATUS status = ZwDeleteValueKey(handle, &value_name);
    return NT_SUCCESS(status) ? ERROR_SUCCESS : error_of(status);
  });
}
