// Counted-string helpers (see kernel/string.h).
#include "kernel/string.h"

#include <cstring>

#include "kernel/pool.h"

namespace {

// Returned by both conversions when the source is too long for a counted string.
constexpr NTSTATUS STATUS_INVALID_PARAMETER_2 = LONG(0xC00000F0);
// The largest byte count a USHORT length can hold.
constexpr size_t kMaxCountedBytes = 0xFFFF;

// ASCII-only folding, as in the registry names; other characters compare exactly.
WCHAR fold(WCHAR c) {
  return (c >= u'a' && c <= u'z') ? WCHAR(c - u'a' + u'A') : c;
}

// Counts code units up to the terminator; `text` must not be null.
size_t length_of(PCWSTR text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Appends `bytes` of `source` to `destination` when they fit, terminating when there is room.
NTSTATUS append(PUNICODE_STRING destination, const WCHAR* source, size_t bytes) {
  // An empty append succeeds before any room check, even on a full destination.
  if (bytes == 0) return STATUS_SUCCESS;
  const size_t length = size_t(destination->Length) + bytes;
  // When the bytes do not fit, nothing is copied and the destination is left as it was.
  if (length > destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  // memmove allows source and destination to overlap, as when a string is appended to itself.
  std::memmove(destination->Buffer + destination->Length / sizeof(WCHAR), source, bytes);
  destination->Length = USHORT(length);
  // The terminator is written only if one more WCHAR fits. A string filled to exactly
  // MaximumLength is left unterminated.
  if (length + sizeof(WCHAR) <= destination->MaximumLength)
    destination->Buffer[length / sizeof(WCHAR)] = 0;
  return STATUS_SUCCESS;
}

}  // namespace

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  if (source == nullptr) {
    *destination = UNICODE_STRING{0, 0, nullptr};
    return;
  }
  size_t bytes = length_of(source) * sizeof(WCHAR);
  // The cap keeps MaximumLength within USHORT: 0xFFFF - 1 - 2 = 65532 bytes, plus 2 for the
  // terminator, gives 65534. The destination borrows `source`; nothing is copied.
  if (bytes > kMaxCountedBytes - 1 - sizeof(WCHAR)) bytes = kMaxCountedBytes - 1 - sizeof(WCHAR);
  *destination =
      UNICODE_STRING{USHORT(bytes), USHORT(bytes + sizeof(WCHAR)), const_cast<PWSTR>(source)};
}

void RtlInitAnsiString(PANSI_STRING destination, PCSTR source) {
  if (source == nullptr) {
    *destination = ANSI_STRING{0, 0, nullptr};
    return;
  }
  size_t bytes = std::strlen(source);
  // The ANSI cap: Length at most 65534 and MaximumLength 65535, counting the terminator byte.
  if (bytes > kMaxCountedBytes - 1) bytes = kMaxCountedBytes - 1;
  *destination = ANSI_STRING{USHORT(bytes), USHORT(bytes + 1), const_cast<PCHAR>(source)};
}

void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
  if (source == nullptr) {
    // A null source empties the destination but leaves its buffer untouched.
    destination->Length = 0;
    return;
  }
  size_t bytes = source->Length;
  // The mask keeps whole characters: with MaximumLength 7, a 10-byte source copies 6 bytes, which
  // is 3 characters.
  if (bytes > destination->MaximumLength) bytes = destination->MaximumLength & ~size_t(1);
  if (bytes != 0) std::memmove(destination->Buffer, source->Buffer, bytes);
  destination->Length = USHORT(bytes);
  // Same terminator rule as append: there is none when the copy fills the buffer.
  if (bytes + sizeof(WCHAR) <= destination->MaximumLength)
    destination->Buffer[bytes / sizeof(WCHAR)] = 0;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source) {
  if (source == nullptr) return STATUS_SUCCESS;
  return append(destination, source, length_of(source) * sizeof(WCHAR));
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
  return append(destination, source->Buffer, source->Length);
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN case_insensitive) {
  // Characters are compared over the shorter length. If they all match, the byte lengths decide:
  // u"AB" against u"ABC" gives 4 - 6 = -2. A mismatch returns the difference of the folded
  // characters, not just its sign.
  const size_t count = (a->Length < b->Length ? a->Length : b->Length) / sizeof(WCHAR);
  for (size_t i = 0; i < count; ++i) {
    WCHAR x = a->Buffer[i];
    WCHAR y = b->Buffer[i];
    if (case_insensitive) {
      x = fold(x);
      y = fold(y);
    }
    if (x != y) return LONG(x) - LONG(y);
  }
  return LONG(a->Length) - LONG(b->Length);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN case_insensitive) {
  // Differing lengths fail before any character is compared.
  return a->Length == b->Length && RtlCompareUnicodeString(a, b, case_insensitive) == 0;
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, PCANSI_STRING source,
                                      BOOLEAN allocate) {
  // Each ANSI byte widens to one WCHAR: 10 bytes need 20, plus 2 for the terminator.
  const size_t bytes = size_t(source->Length) * sizeof(WCHAR);
  // Length 32767 would need 65534 + 2 = 65536 bytes and is rejected, so at most 32766 ANSI bytes
  // convert.
  if (bytes + sizeof(WCHAR) > kMaxCountedBytes) return STATUS_INVALID_PARAMETER_2;
  if (allocate) {
    auto* buffer = static_cast<PWSTR>(
        ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), kRtlStringPoolTag));
    if (buffer == nullptr) return STATUS_NO_MEMORY;
    destination->Buffer = buffer;
    destination->MaximumLength = USHORT(bytes + sizeof(WCHAR));
  } else if (bytes + sizeof(WCHAR) > destination->MaximumLength) {
    return STATUS_BUFFER_OVERFLOW;
  }
  for (size_t i = 0; i < source->Length; ++i)
    destination->Buffer[i] = WCHAR(static_cast<unsigned char>(source->Buffer[i]));
  destination->Buffer[source->Length] = 0;
  destination->Length = USHORT(bytes);
  return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source,
                                      BOOLEAN allocate) {
  size_t count = source->Length / sizeof(WCHAR);
  if (count + 1 > kMaxCountedBytes) return STATUS_INVALID_PARAMETER_2;
  NTSTATUS status = STATUS_SUCCESS;
  if (allocate) {
    auto* buffer =
        static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, count + 1, kRtlStringPoolTag));
    if (buffer == nullptr) return STATUS_NO_MEMORY;
    destination->Buffer = buffer;
    destination->MaximumLength = USHORT(count + 1);
  } else if (count >= destination->MaximumLength) {
    // Converts what fits, as the original does, and says so.
    if (destination->MaximumLength == 0) return STATUS_BUFFER_OVERFLOW;
    status = STATUS_BUFFER_OVERFLOW;
    // Example: 10 characters into MaximumLength 4 converts 3, terminates them, and returns
    // STATUS_BUFFER_OVERFLOW.
    count = destination->MaximumLength - 1u;
  }
  for (size_t i = 0; i < count; ++i) {
    const WCHAR c = source->Buffer[i];
    // Characters up to 0xFF keep their low byte; anything above becomes '?'.
    destination->Buffer[i] = c <= 0xFF ? char(c) : '?';
  }
  destination->Buffer[count] = 0;
  destination->Length = USHORT(count);
  return status;
}

void RtlFreeUnicodeString(PUNICODE_STRING string) {
  // The string is reset to empty afterwards, so a second call finds a null Buffer and frees
  // nothing.
  if (string->Buffer != nullptr) ExFreePoolWithTag(string->Buffer, kRtlStringPoolTag);
  *string = UNICODE_STRING{0, 0, nullptr};
}

void RtlFreeAnsiString(PANSI_STRING string) {
  if (string->Buffer != nullptr) ExFreePoolWithTag(string->Buffer, kRtlStringPoolTag);
  *string = ANSI_STRING{0, 0, nullptr};
}

NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string) {
  // Base 0 means decimal; only bases 2, 8, 10 and 16 are accepted.
  if (base == 0) base = 10;
  if (base != 2 && base != 8 && base != 10 && base != 16) return STATUS_INVALID_PARAMETER;
  // 32 places hold the longest output, a ULONG written in base 2.
  char reversed[32];
  size_t count = 0;
  do {
    // Digits come out least significant first. 255 in base 16 gives "FF". 10 in base 2 gives
    // "0101", read back as "1010". The do-while still writes "0" for a value of 0.
    reversed[count++] = "0123456789ABCDEF"[value % base];
    value /= base;
  } while (value != 0);
  // Goes through the ANSI conversion, so it needs room for the terminator as well.
  const size_t bytes = count * sizeof(WCHAR);
  // Example: "255" needs 6 bytes plus 2, so MaximumLength must be at least 8. Nothing is written
  // if it is smaller.
  if (bytes + sizeof(WCHAR) > string->MaximumLength) return STATUS_BUFFER_OVERFLOW;
  for (size_t i = 0; i < count; ++i) string->Buffer[i] = WCHAR(reversed[count - 1 - i]);
  string->Buffer[count] = 0;
  string->Length = USHORT(bytes);
  return STATUS_SUCCESS;
}
