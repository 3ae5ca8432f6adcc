// Basic kernel types, status codes, counted strings and doubly linked lists, under the names
// the drivers use. Declared here from scratch; only what our drivers need.
#pragma once

#include <cstddef>
#include <cstdint>

using UCHAR = uint8_t;
using PUCHAR = UCHAR*;
using CHAR = char;
using PCHAR = char*;
using USHORT = uint16_t;
using PUSHORT = USHORT*;
using SHORT = int16_t;
using CSHORT = int16_t;
using ULONG = uint32_t;
using PULONG = ULONG*;
using LONG = int32_t;
using PLONG = LONG*;
using ULONG64 = uint64_t;
using LONG64 = int64_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using ULONG_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using SIZE_T = size_t;
using BOOLEAN = uint8_t;
using PBOOLEAN = BOOLEAN*;
using VOID = void;
using PVOID = void*;
using WCHAR = char16_t;  // UTF-16 code unit, as on the target platform
using PWCHAR = WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using PCSTR = const char*;
using NTSTATUS = LONG;
using HANDLE = void*;
using PHANDLE = HANDLE*;
using ACCESS_MASK = ULONG;
using KPROCESSOR_MODE = CHAR;

#ifndef TRUE
// Defined only when no earlier header has defined them, so an existing host definition takes
// precedence over these.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Stored in the one-byte KPROCESSOR_MODE that the wait and thread functions take as their mode
// argument.
enum MODE_ : KPROCESSOR_MODE { KernelMode = 0, UserMode = 1 };

// One 64-bit value that can also be read as two 32-bit halves; on a little-endian host LowPart
// overlays the low half, so a QuadPart of -1 reads as LowPart 0xFFFFFFFF and HighPart -1.
union LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;
// Guards the layout: code reads QuadPart as a plain signed 64-bit count of 100 ns units.
static_assert(sizeof(LARGE_INTEGER) == 8);

struct GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
};
using LPGUID = GUID*;
using LPCGUID = const GUID*;
static_assert(sizeof(GUID) == 16);
// Compares field by field, Data4 byte by byte first, then the three integers; being constexpr it
// also works on constants such as IID_IUnknown at compile time.
constexpr bool operator==(const GUID& a, const GUID& b) {
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3;
}
// IUnknown's identifier, one value for user-mode COM and the kernel's port class alike.
inline constexpr GUID IID_IUnknown = {0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// ---- status codes ----------------------------------------------------------------------------
constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }
// Severity sits in the top two bits: 0 success, 1 informational, 2 warning, 3 error. NT_SUCCESS
// covers the first two because both are non-negative; STATUS_BUFFER_OVERFLOW (0x80000005) shifts
// to 2, so it is a warning and not a success.
constexpr bool NT_INFORMATION(NTSTATUS s) { return (ULONG(s) >> 30) == 1; }
constexpr bool NT_WARNING(NTSTATUS s) { return (ULONG(s) >> 30) == 2; }
constexpr bool NT_ERROR(NTSTATUS s) { return (ULONG(s) >> 30) == 3; }

constexpr NTSTATUS STATUS_SUCCESS = 0x00000000;
// Equal to STATUS_SUCCESS: a satisfied wait returns STATUS_WAIT_0 plus the index of the object, so
// the 64th object of a wait gives STATUS_WAIT_63.
constexpr NTSTATUS STATUS_WAIT_0 = 0x00000000;
constexpr NTSTATUS STATUS_WAIT_63 = 0x0000003F;
constexpr NTSTATUS STATUS_ABANDONED_WAIT_0 = 0x00000080;
// These are positive, so NT_SUCCESS holds for a timed-out wait or a pending request; callers have
// to compare against them explicitly.
constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
constexpr NTSTATUS STATUS_PENDING = 0x00000103;
constexpr NTSTATUS STATUS_REPARSE = 0x00000104;
constexpr NTSTATUS STATUS_MORE_ENTRIES = 0x00000105;
// The hex literal exceeds INT32_MAX, so the LONG cast is what turns it into the negative NTSTATUS
// value.
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = LONG(0x80000005);
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = LONG(0x8000001A);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = LONG(0xC0000001);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = LONG(0xC0000002);
constexpr NTSTATUS STATUS_INVALID_INFO_CLASS = LONG(0xC0000003);
constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = LONG(0xC0000004);
constexpr NTSTATUS STATUS_ACCESS_VIOLATION = LONG(0xC0000005);
constexpr NTSTATUS STATUS_INVALID_HANDLE = LONG(0xC0000008);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = LONG(0xC000000D);
constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = LONG(0xC000000E);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = LONG(0xC0000010);
constexpr NTSTATUS STATUS_NO_MEMORY = LONG(0xC0000017);
constexpr NTSTATUS STATUS_ACCESS_DENIED = LONG(0xC0000022);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = LONG(0xC0000023);
constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = LONG(0xC0000024);
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = LONG(0xC0000033);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = LONG(0xC0000034);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = LONG(0xC0000035);
constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = LONG(0xC000003A);
constexpr NTSTATUS STATUS_SHARING_VIOLATION = LONG(0xC0000043);
constexpr NTSTATUS STATUS_MUTANT_NOT_OWNED = LONG(0xC0000046);
constexpr NTSTATUS STATUS_DELETE_PENDING = LONG(0xC0000056);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = LONG(0xC000009A);
constexpr NTSTATUS STATUS_DEVICE_NOT_READY = LONG(0xC00000A3);
constexpr NTSTATUS STATUS_IO_TIMEOUT = LONG(0xC00000B5);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = LONG(0xC00000BB);
constexpr NTSTATUS STATUS_INTERNAL_ERROR = LONG(0xC00000E5);
constexpr NTSTATUS STATUS_CANCELLED = LONG(0xC0000120);
// Warning severity despite its name: NT_SUCCESS and NT_ERROR are both false for it.
constexpr NTSTATUS STATUS_DEVICE_BUSY = LONG(0x80000011);
constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = LONG(0xC0000184);
constexpr NTSTATUS STATUS_DEVICE_REMOVED = LONG(0xC00002B6);
constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = LONG(0xC0000016);
constexpr NTSTATUS STATUS_INVALID_GENERATION = LONG(0xC0000294);  // stale 1394 bus generation
constexpr NTSTATUS STATUS_DEVICE_DATA_ERROR = LONG(0xC000009C);

// ---- counted strings ---------------------------------------------------------------------------
struct UNICODE_STRING {
  // Counted in bytes, so the character count is Length / sizeof(WCHAR): "abc" has Length 6.
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

struct ANSI_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PCHAR Buffer;
};
using PANSI_STRING = ANSI_STRING*;

// ---- doubly linked lists -----------------------------------------------------------------------
struct LIST_ENTRY {
  LIST_ENTRY* Flink;
  LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

// An empty list is a head linked to itself both ways; every other helper here assumes the head was
// initialized this way first.
inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline bool IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
// True when the list became empty: after unlinking, both neighbours are the same node only when
// the head is the last node left. The removed entry keeps its stale links.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
  PLIST_ENTRY next = entry->Flink;
  PLIST_ENTRY prev = entry->Blink;
  prev->Flink = next;
  next->Blink = prev;
  return next == prev;
}
// On an empty list this returns the head itself and leaves the list unchanged, so callers check
// IsListEmpty first.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Flink;
  RemoveEntryList(entry);
  return entry;
}
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Blink;
  RemoveEntryList(entry);
  return entry;
}
// The old tail is reached through head->Blink, so its Flink must be redirected before head->Blink
// moves to the new entry.
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  entry->Flink = head;
  entry->Blink = head->Blink;
  head->Blink->Flink = entry;
  head->Blink = entry;
}
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  entry->Flink = head->Flink;
  entry->Blink = head;
  head->Flink->Blink = entry;
  head->Flink = entry;
}

// Steps back from a member's address by that member's offset to reach the enclosing object, as the
// dispatcher does to get a KWAIT_BLOCK from its WaitListEntry.
#define CONTAINING_RECORD(address, type, field) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

// Pool tags are written as four characters read little-endian, e.g. 'Wdm ' -> "Wdm " in dumps.
constexpr ULONG PoolTag(const char (&t)[5]) {
  // The first character lands in the low byte: "Wdm " packs to 0x206D6457. The parameter type
  // admits only four-character literals; the terminator in t[4] is ignored.
  return ULONG(UCHAR(t[0])) | ULONG(UCHAR(t[1])) << 8 | ULONG(UCHAR(t[2])) << 16 |
         ULONG(UCHAR(t[3])) << 24;
}
