// The registry as drivers see it: key handles (Zw*) and the Rtl shortcuts. One store per machine,
// rooted at \REGISTRY\MACHINE; names are case-insensitive (ASCII letters fold), case preserved.
// Every call needs IRQL <= APC_LEVEL.
#pragma once

#include "kernel/object.h"
#include "kernel/types.h"

// Value types.
constexpr ULONG REG_NONE = 0;
constexpr ULONG REG_SZ = 1;
constexpr ULONG REG_EXPAND_SZ = 2;
constexpr ULONG REG_BINARY = 3;
constexpr ULONG REG_DWORD = 4;
constexpr ULONG REG_MULTI_SZ = 7;

// Key access rights. Unlike the original, which skips the check for kernel-mode callers, every
// handle-based call checks the rights its handle was opened with.
constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
constexpr ACCESS_MASK KEY_CREATE_SUB_KEY = 0x0004;
constexpr ACCESS_MASK KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr ACCESS_MASK KEY_NOTIFY = 0x0010;
constexpr ACCESS_MASK KEY_CREATE_LINK = 0x0020;
constexpr ACCESS_MASK KEY_READ =
    (STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & ~SYNCHRONIZE;
constexpr ACCESS_MASK KEY_WRITE =
    (STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & ~SYNCHRONIZE;
constexpr ACCESS_MASK KEY_EXECUTE = KEY_READ;
constexpr ACCESS_MASK KEY_ALL_ACCESS =
    (STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY |
     KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | KEY_CREATE_LINK) &
    ~SYNCHRONIZE;
constexpr ACCESS_MASK MAXIMUM_ALLOWED = 0x02000000;
static_assert(KEY_READ == 0x20019 && KEY_WRITE == 0x20006 && KEY_ALL_ACCESS == 0xF003F);

// ZwCreateKey options and dispositions. Volatile keys are never saved to the registry file.
constexpr ULONG REG_OPTION_NON_VOLATILE = 0x00000000;
constexpr ULONG REG_OPTION_VOLATILE = 0x00000001;
constexpr ULONG REG_CREATED_NEW_KEY = 0x00000001;
constexpr ULONG REG_OPENED_EXISTING_KEY = 0x00000002;

constexpr NTSTATUS STATUS_CANNOT_DELETE = LONG(0xC0000121);
constexpr NTSTATUS STATUS_KEY_DELETED = LONG(0xC000017C);
constexpr NTSTATUS STATUS_CHILD_MUST_BE_VOLATILE = LONG(0xC0000181);
constexpr NTSTATUS STATUS_OBJECT_PATH_SYNTAX_BAD = LONG(0xC000003B);

// ---- information records -----------------------------------------------------------------------
// A query fills the record up to the caller's length: below the fixed part nothing is written
// (STATUS_BUFFER_TOO_SMALL); otherwise the fixed part and as much of the name or data as fits
// (STATUS_BUFFER_OVERFLOW when not all of it did). *ResultLength is always the full size.
enum KEY_VALUE_INFORMATION_CLASS {
  KeyValueBasicInformation = 0,
  KeyValueFullInformation = 1,
  KeyValuePartialInformation = 2,
};

struct KEY_VALUE_BASIC_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG NameLength;  // bytes
  WCHAR Name[1];
};
using PKEY_VALUE_BASIC_INFORMATION = KEY_VALUE_BASIC_INFORMATION*;
static_assert(offsetof(KEY_VALUE_BASIC_INFORMATION, Name) == 12);

struct KEY_VALUE_FULL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataOffset;  // from the start of the record, 4-byte aligned
  ULONG DataLength;
  ULONG NameLength;  // bytes
  WCHAR Name[1];
};
using PKEY_VALUE_FULL_INFORMATION = KEY_VALUE_FULL_INFORMATION*;
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20);

struct KEY_VALUE_PARTIAL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataLength;
  UCHAR Data[1];
};
using PKEY_VALUE_PARTIAL_INFORMATION = KEY_VALUE_PARTIAL_INFORMATION*;
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);
static_assert(sizeof(KEY_VALUE_PARTIAL_INFORMATION) == 16);

enum KEY_INFORMATION_CLASS {
  KeyBasicInformation = 0,
  KeyNodeInformation = 1,  // not emulated
  KeyFullInformation = 2,
  KeyNameInformation = 3,  // ZwQueryKey only: the full path, \REGISTRY\MACHINE\...
};

struct KEY_BASIC_INFORMATION {
  LARGE_INTEGER LastWriteTime;
  ULONG TitleIndex;
  ULONG NameLength;  // bytes
  WCHAR Name[1];
};
using PKEY_BASIC_INFORMATION = KEY_BASIC_INFORMATION*;
static_assert(offsetof(KEY_BASIC_INFORMATION, Name) == 16);

struct KEY_FULL_INFORMATION {
  LARGE_INTEGER LastWriteTime;
  ULONG TitleIndex;
  ULONG ClassOffset;  // keys here have no class: 0xFFFFFFFF, ClassLength 0
  ULONG ClassLength;
  ULONG SubKeys;
  ULONG MaxNameLen;  // bytes, longest subkey name
  ULONG MaxClassLen;
  ULONG Values;
  ULONG MaxValueNameLen;  // bytes
  ULONG MaxValueDataLen;  // bytes
  WCHAR Class[1];
};
using PKEY_FULL_INFORMATION = KEY_FULL_INFORMATION*;
static_assert(offsetof(KEY_FULL_INFORMATION, Class) == 44);

struct KEY_NAME_INFORMATION {
  ULONG NameLength;  // bytes
  WCHAR Name[1];
};
using PKEY_NAME_INFORMATION = KEY_NAME_INFORMATION*;
static_assert(offsetof(KEY_NAME_INFORMATION, Name) == 4);

// ---- key handles
// --------------------------------------------------------------------------------- The name is
// absolute (\Registry\Machine\...) or, with RootDirectory, relative to that key. The handle goes
// into the calling thread's process, or the system process with OBJ_KERNEL_HANDLE; close it with
// ZwClose. A missing key is STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                   POBJECT_ATTRIBUTES ObjectAttributes);
// Creates the last component only (a missing parent is STATUS_OBJECT_NAME_NOT_FOUND).
NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                     POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex, PUNICODE_STRING Class,
                     ULONG CreateOptions, PULONG Disposition);
// Needs DELETE; a key that still has subkeys is STATUS_CANNOT_DELETE. Other handles to a
// deleted key then get STATUS_KEY_DELETED.
NTSTATUS ZwDeleteKey(HANDLE KeyHandle);
NTSTATUS ZwFlushKey(HANDLE KeyHandle);  // writes the registry file when the machine has one

NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass,
                    PVOID KeyInformation, ULONG Length, PULONG ResultLength);
// Subkeys enumerate in name order (case-insensitive); STATUS_NO_MORE_ENTRIES past the last.
NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength);

// An empty name is the key's default value. Data are stored as given: a REG_SZ keeps exactly the
// bytes written, terminator or not.
NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                       PVOID Data, ULONG DataSize);
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
// Values enumerate in the order they were created.
NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                             KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);

// ---- Rtl shortcuts
// -------------------------------------------------------------------------------
constexpr ULONG RTL_REGISTRY_ABSOLUTE = 0;  // Path is a full key name
constexpr ULONG RTL_REGISTRY_SERVICES = 1;  // Path is relative to ...\CurrentControlSet\Services
constexpr ULONG RTL_REGISTRY_OPTIONAL = 0x80000000;  // accepted and ignored

// STATUS_SUCCESS when the key exists.
NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path);
// Creates the key named by Path (its parent must exist).
NTSTATUS RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path);
// Creates the key when it is missing (its parent must exist), then sets the value.
NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                               PVOID ValueData, ULONG ValueLength);
