// Counted-string helpers (Rtl*). Characters are UTF-16 code units; the "ANSI" side is Latin-1
// (bytes 0-255 map to U+0000-U+00FF, anything else converts to '?'), which covers every text
// the drivers handle. Case-insensitive operations fold ASCII letters only.
#pragma once

#include <cstddef>

#include "kernel/types.h"

using PCANSI_STRING = const ANSI_STRING*;

// Buffers the conversion routines allocate come from paged pool under this tag; free them with
// RtlFreeUnicodeString / RtlFreeAnsiString.
constexpr ULONG kRtlStringPoolTag = PoolTag("Strg");

// A counted string over a literal, e.g. `UNICODE_STRING name = RTL_CONSTANT_STRING(u"Foo");`.
// Lengths are in bytes; the terminator is counted in MaximumLength only.
template <size_t N>
constexpr UNICODE_STRING RTL_CONSTANT_STRING(const char16_t (&text)[N]) {
  static_assert(N * sizeof(WCHAR) <= 0xFFFF, "string too long for a UNICODE_STRING");
  return UNICODE_STRING{USHORT((N - 1) * sizeof(WCHAR)), USHORT(N * sizeof(WCHAR)),
                        const_cast<PWSTR>(text)};
}
template <size_t N>
constexpr ANSI_STRING RTL_CONSTANT_STRING(const char (&text)[N]) {
  static_assert(N <= 0xFFFF, "string too long for an ANSI_STRING");
  return ANSI_STRING{USHORT(N - 1), USHORT(N), const_cast<PCHAR>(text)};
}

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
void RtlInitAnsiString(PANSI_STRING destination, PCSTR source);

// Copies as much as fits; adds a terminator when there is room for one.
void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);
// STATUS_BUFFER_TOO_SMALL (destination unchanged) when the result does not fit.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source);

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN case_insensitive);
// < 0, 0, > 0 as `a` sorts before, equal to or after `b`.
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN case_insensitive);

// With `allocate`, the buffer (terminator included) comes from paged pool; otherwise the result
// must fit the destination (STATUS_BUFFER_OVERFLOW when it does not).
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, PCANSI_STRING source,
                                      BOOLEAN allocate);
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source,
                                      BOOLEAN allocate);
void RtlFreeUnicodeString(PUNICODE_STRING string);
void RtlFreeAnsiString(PANSI_STRING string);

// Base 0 means 10; 2, 8, 10 and 16 are accepted (hex digits upper case).
NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string);
