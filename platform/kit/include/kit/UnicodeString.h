// Owning UTF-16 text in nonpaged pool, and a non-owning view for calls that take a name.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "kernel/string.h"
#include "kernel/types.h"

namespace kit {

class UnicodeString;

// Borrows text for the duration of one call: a terminated UTF-16 literal (u"Parameters"), a
// counted string or a kit::UnicodeString.
class UnicodeView {
 public:
  UnicodeView(PCWSTR text);  // null reads as empty
  UnicodeView(const UNICODE_STRING& text) : string_(text) {}
  UnicodeView(const UnicodeString& text);

  const UNICODE_STRING& get() const { return string_; }
  // For platform calls that take a non-const pointer but only read.
  PUNICODE_STRING ptr() const { return const_cast<PUNICODE_STRING>(&string_); }
  size_t length() const { return string_.Length / sizeof(WCHAR); }

 private:
  UNICODE_STRING string_;
};

// Characters are UTF-16 code units. The narrow side is Latin-1, as the platform's Rtl helpers
// treat it: bytes map to U+0000-U+00FF, and anything above U+00FF narrows to '?'. A failed
// allocation leaves the text unchanged and is reported by the call (and by status() for the
// builders that return a new string).
class UnicodeString {
 public:
  // Longest text a UNICODE_STRING can count while keeping room for the terminator.
  static constexpr size_t kMaxLength = 0xFFFE / sizeof(WCHAR) - 1;

  UnicodeString() = default;
  ~UnicodeString() { clear(); }
  UnicodeString(UnicodeString&& other) noexcept;
  UnicodeString& operator=(UnicodeString&& other) noexcept;
  UnicodeString(const UnicodeString&) = delete;  // a copy can fail: use assign()
  UnicodeString& operator=(const UnicodeString&) = delete;

  static UnicodeString from_ascii(const char* text);
  // printf-style formatting (narrow arguments, "%s" takes a char*), widened to UTF-16.
  static UnicodeString format(const char* format, ...) __attribute__((format(printf, 1, 2)));

  // STATUS_SUCCESS, or why the builder that made this string failed (the string is then empty).
  NTSTATUS status() const { return status_; }

  NTSTATUS assign(const char* text);
  NTSTATUS assign(UnicodeView text);
  NTSTATUS append(const char* text);
  NTSTATUS append(UnicodeView text);
  NTSTATUS append_format(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void clear();

  bool empty() const { return string_.Length == 0; }
  size_t length() const { return string_.Length / sizeof(WCHAR); }
  WCHAR operator[](size_t index) const { return string_.Buffer[index]; }
  // Always terminated; u"" when empty.
  PCWSTR c_str() const { return string_.Buffer != nullptr ? string_.Buffer : u""; }

  const UNICODE_STRING& get() const { return string_; }
  // For platform calls that take a non-const pointer but only read.
  PUNICODE_STRING ptr() const { return const_cast<PUNICODE_STRING>(&string_); }

  // < 0, 0, > 0 as this text sorts before, equal to or after `other`.
  LONG compare(UnicodeView other, bool case_insensitive) const;
  bool equals(UnicodeView other, bool case_insensitive = false) const;
  bool equals_ignore_case(UnicodeView other) const { return equals(other, true); }

  // Narrows into `text` (always terminated when capacity > 0); returns the characters the whole
  // text needs, without the terminator, so a short buffer shows as a larger result.
  size_t to_ascii(char* text, size_t capacity) const;

 private:
  // Replaces the text with `prefix` followed by `count` widened bytes of `tail`.
  NTSTATUS build(const WCHAR* prefix, size_t prefix_length, const char* tail, size_t count);
  NTSTATUS build(const WCHAR* prefix, size_t prefix_length, const WCHAR* tail, size_t count);
  NTSTATUS append_vformat(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
  void adopt(PWSTR buffer, size_t length);

  UNICODE_STRING string_{0, 0, nullptr};
  NTSTATUS status_ = STATUS_SUCCESS;
};

}  // namespace kit
