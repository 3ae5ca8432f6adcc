// Registry keys (see kit/RegistryKey.h).
#include "kit/RegistryKey.h"

#include <cstddef>
#include <cstring>

#include "kit/PoolObject.h"
#include "kit_private.h"

namespace kit {

namespace {

// Size of the fixed header of KEY_VALUE_PARTIAL_INFORMATION that comes before Data; read_dword
// sizes its stack buffer from it.
constexpr ULONG kPartialHeaderBytes = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);

// The attributes point into `name`, which must outlive them.
OBJECT_ATTRIBUTES attributes_for(HANDLE root, const UnicodeView& name) {
  // With a null root the name is an absolute registry path; otherwise it is relative to root.
  // Names match case-insensitively, and OBJ_KERNEL_HANDLE makes the resulting handle a kernel
  // handle.
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, name.ptr(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                             root, nullptr);
  return attributes;
}

}  // namespace

NTSTATUS RegistryKey::open(UnicodeView path, ACCESS_MASK access) {
  return open_key(nullptr, path, access);
}

// The subkey is opened relative to the parent's handle, so the parent must be open for the
// duration of the call.
NTSTATUS RegistryKey::open(const RegistryKey& parent, UnicodeView subkey, ACCESS_MASK access) {
  return open_key(parent.handle_, subkey, access);
}

NTSTATUS RegistryKey::create(UnicodeView path, ACCESS_MASK access, ULONG options,
                             ULONG* disposition) {
  return create_key(nullptr, path, access, options, disposition);
}

NTSTATUS RegistryKey::create(const RegistryKey& parent, UnicodeView subkey, ACCESS_MASK access,
                             ULONG options, ULONG* disposition) {
  return create_key(parent.handle_, subkey, access, options, disposition);
}

NTSTATUS RegistryKey::open_key(HANDLE root, UnicodeView name, ACCESS_MASK access) {
  // Any key this object already held is closed first, even if the open that follows fails.
  close();
  OBJECT_ATTRIBUTES attributes = attributes_for(root, name);
  return ZwOpenKey(&handle_, access, &attributes);
}

NTSTATUS RegistryKey::create_key(HANDLE root, UnicodeView name, ACCESS_MASK access, ULONG options,
                                 ULONG* disposition) {
  close();
  OBJECT_ATTRIBUTES attributes = attributes_for(root, name);
  // No title index and no class are passed; disposition, if given, reports whether the key was
  // created or an existing one was opened.
  return ZwCreateKey(&handle_, access, &attributes, 0, nullptr, options, disposition);
}

// Resets the handle to null, so a second call or a later reopen does nothing to a closed handle.
void RegistryKey::close() {
  if (handle_ != nullptr) ZwClose(handle_);
  handle_ = nullptr;
}

// On success, *info is a pool block holding header and data, and the caller must release it with
// pool_free; on any failure *info stays null.
NTSTATUS RegistryKey::query(UnicodeView name, PKEY_VALUE_PARTIAL_INFORMATION* info) const {
  *info = nullptr;
  // Asked once for the size, then for the value; a writer in between shows as an overflow.
  ULONG needed = 0;
  NTSTATUS status =
      ZwQueryValueKey(handle_, name.ptr(), KeyValuePartialInformation, nullptr, 0, &needed);
  // The sizing call with no buffer is expected to fail with a size status. Success here is treated
  // as an internal error, and other failures such as a missing value are returned unchanged.
  if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW) {
    return NT_SUCCESS(status) ? STATUS_INTERNAL_ERROR : status;
  }
  auto* block = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(pool_allocate(needed));
  if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // If the value grew since the sizing call, this call fails and the block is freed rather than
  // handed out.
  status = ZwQueryValueKey(handle_, name.ptr(), KeyValuePartialInformation, block, needed, &needed);
  if (!NT_SUCCESS(status)) {
    pool_free(block);
    return status;
  }
  *info = block;
  return STATUS_SUCCESS;
}

NTSTATUS RegistryKey::read_dword(UnicodeView name, ULONG* value) const {
  // Room for one byte more than a DWORD, so a longer value shows in DataLength.
  alignas(ULONG) UCHAR buffer[kPartialHeaderBytes + sizeof(ULONG) + 4];
  auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
  ULONG needed = 0;
  const NTSTATUS status = ZwQueryValueKey(handle_, name.ptr(), KeyValuePartialInformation, info,
                                          sizeof buffer, &needed);
  // With STATUS_BUFFER_OVERFLOW the header still holds Type and DataLength, so an oversized value
  // reaches the checks below instead of returning overflow. For example, an 8-byte REG_DWORD fails
  // the length check.
  if (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW) return status;
  if (info->Type != REG_DWORD) return STATUS_OBJECT_TYPE_MISMATCH;
  if (info->DataLength != sizeof(ULONG)) return STATUS_INFO_LENGTH_MISMATCH;
  // Copying with memcpy instead of reading through a cast avoids an aliased read of the byte
  // array.
  std::memcpy(value, info->Data, sizeof(ULONG));
  return STATUS_SUCCESS;
}

NTSTATUS RegistryKey::write_dword(UnicodeView name, ULONG value) {
  return ZwSetValueKey(handle_, name.ptr(), 0, REG_DWORD, &value, sizeof value);
}

// The stored value must be REG_BINARY and exactly size bytes; otherwise data is left untouched.
NTSTATUS RegistryKey::read_binary(UnicodeView name, void* data, ULONG size) const {
  PKEY_VALUE_PARTIAL_INFORMATION info = nullptr;
  NTSTATUS status = query(name, &info);
  if (!NT_SUCCESS(status)) return status;
  if (info->Type != REG_BINARY) {
    status = STATUS_OBJECT_TYPE_MISMATCH;
  } else if (info->DataLength != size) {
    status = STATUS_INFO_LENGTH_MISMATCH;
  } else {
    std::memcpy(data, info->Data, size);
  }
  // Reached on every path after a successful query, so the block is freed whether or not the copy
  // happened.
  pool_free(info);
  return status;
}

NTSTATUS RegistryKey::write_binary(UnicodeView name, const void* data, ULONG size) {
  return ZwSetValueKey(handle_, name.ptr(), 0, REG_BINARY, const_cast<void*>(data), size);
}

// Narrows UTF-16 to chars, turning code units above 0xFF into '?'. A truncated result is still
// terminated and returns STATUS_BUFFER_OVERFLOW. With capacity 0 nothing is written.
NTSTATUS RegistryKey::read_string(UnicodeView name, char* text, size_t capacity) const {
  PKEY_VALUE_PARTIAL_INFORMATION info = nullptr;
  NTSTATUS status = query(name, &info);
  if (!NT_SUCCESS(status)) return status;
  if (info->Type != REG_SZ) {
    pool_free(info);
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  // The stored bytes may or may not end in a terminator; the text ends at the first one.
  const auto* chars = reinterpret_cast<const WCHAR*>(info->Data);
  size_t length = 0;
  while (length < info->DataLength / sizeof(WCHAR) && chars[length] != 0) ++length;
  size_t copied = 0;
  if (capacity != 0) {
    // One slot is kept for the terminator. For example, length 10 with capacity 8 gives copied 7
    // and text[7] = 0, and the call returns overflow because 7 != 10.
    copied = length < capacity - 1 ? length : capacity - 1;
    for (size_t i = 0; i < copied; ++i) text[i] = chars[i] <= 0xFF ? char(chars[i]) : '?';
    text[copied] = 0;
  }
  pool_free(info);
  return copied == length ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

NTSTATUS RegistryKey::write_string(UnicodeView name, const char* text) {
  UnicodeString value;
  NTSTATUS status = value.assign(text);
  if (!NT_SUCCESS(status)) return status;
  // length + 1 stores the terminator with the text.
  return ZwSetValueKey(handle_, name.ptr(), 0, REG_SZ, const_cast<PWSTR>(value.c_str()),
                       ULONG((value.length() + 1) * sizeof(WCHAR)));
}

// Uses the same size-then-fetch pattern as query. An index past the last subkey returns
// ZwEnumerateKey's failure status unchanged.
NTSTATUS RegistryKey::enumerate_subkey(ULONG index, UnicodeString* name) const {
  ULONG needed = 0;
  NTSTATUS status = ZwEnumerateKey(handle_, index, KeyBasicInformation, nullptr, 0, &needed);
  if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW) {
    return NT_SUCCESS(status) ? STATUS_INTERNAL_ERROR : status;
  }
  auto* info = static_cast<PKEY_BASIC_INFORMATION>(pool_allocate(needed));
  if (info == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  status = ZwEnumerateKey(handle_, index, KeyBasicInformation, info, needed, &needed);
  if (NT_SUCCESS(status)) {
    // NameLength is in bytes and the name has no terminator, so both lengths are set to it. assign
    // copies the text before the block is freed.
    const UNICODE_STRING text{USHORT(info->NameLength), USHORT(info->NameLength), info->Name};
    status = name->assign(text);
  }
  pool_free(info);
  return status;
}

NTSTATUS RegistryKey::delete_value(UnicodeView name) {
  return ZwDeleteValueKey(handle_, name.ptr());
}

}  // namespace kit
