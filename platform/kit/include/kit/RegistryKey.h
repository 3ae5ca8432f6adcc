// A registry key handle that closes itself, with typed value access. PASSIVE_LEVEL only.
#pragma once

#include "kernel/registry.h"
#include "kit/UnicodeString.h"

namespace kit {

// Every call returns the platform's NTSTATUS as is: a missing value is
// STATUS_OBJECT_NAME_NOT_FOUND, a key opened without the right access is STATUS_ACCESS_DENIED.
// A value of another type fails with STATUS_OBJECT_TYPE_MISMATCH, one of another size with
// STATUS_INFO_LENGTH_MISMATCH; the caller's buffer is then untouched.
class RegistryKey {
 public:
  RegistryKey() = default;
  ~RegistryKey() { close(); }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // `path` is absolute (\Registry\Machine\...); a subkey is relative to an open `parent`. create
  // makes the last component when it is missing; `disposition` (optional) tells which happened.
  NTSTATUS open(UnicodeView path, ACCESS_MASK access);
  NTSTATUS open(const RegistryKey& parent, UnicodeView subkey, ACCESS_MASK access);
  NTSTATUS create(UnicodeView path, ACCESS_MASK access, ULONG options = REG_OPTION_NON_VOLATILE,
                  ULONG* disposition = nullptr);
  NTSTATUS create(const RegistryKey& parent, UnicodeView subkey, ACCESS_MASK access,
                  ULONG options = REG_OPTION_NON_VOLATILE, ULONG* disposition = nullptr);
  void close();
  bool is_open() const { return handle_ != nullptr; }
  HANDLE handle() const { return handle_; }

  // REG_DWORD of exactly four bytes.
  NTSTATUS read_dword(UnicodeView name, ULONG* value) const;
  NTSTATUS write_dword(UnicodeView name, ULONG value);
  // REG_BINARY of exactly `size` bytes.
  NTSTATUS read_binary(UnicodeView name, void* data, ULONG size) const;
  NTSTATUS write_binary(UnicodeView name, const void* data, ULONG size);
  // REG_SZ, stored as UTF-16 with its terminator. Reading narrows to Latin-1 ('?' above U+00FF)
  // and is bounded by `capacity`: a longer text is cut to capacity - 1 characters, terminated,
  // and reported as STATUS_BUFFER_OVERFLOW.
  NTSTATUS read_string(UnicodeView name, char* text, size_t capacity) const;
  NTSTATUS write_string(UnicodeView name, const char* text);
  // The name of the index-th subkey (name order); STATUS_NO_MORE_ENTRIES past the last.
  NTSTATUS enumerate_subkey(ULONG index, UnicodeString* name) const;
  NTSTATUS delete_value(UnicodeView name);

 private:
  NTSTATUS open_key(HANDLE root, UnicodeView name, ACCESS_MASK access);
  NTSTATUS create_key(HANDLE root, UnicodeView name, ACCESS_MASK access, ULONG options,
                      ULONG* disposition);
  // Reads the value into a pool block; the caller frees it with pool_free.
  NTSTATUS query(UnicodeView name, PKEY_VALUE_PARTIAL_INFORMATION* info) const;

  HANDLE handle_ = nullptr;
};

}  // namespace kit
