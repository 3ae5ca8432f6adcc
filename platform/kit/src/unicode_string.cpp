// Owning UTF-16 text (see kit/UnicodeString.h).
#include "kit/UnicodeString.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "kit/PoolObject.h"

namespace kit {

namespace {

// A null pointer counts as empty text.
size_t terminated_length(PCWSTR text) {
  size_t n = 0;
  if (text != nullptr)
    while (text[n] != 0) ++n;
  return n;
}

// Going through unsigned char keeps bytes above 0x7F from sign-extending; for example, char 0xE9
// becomes U+00E9 instead of 0xFFE9.
WCHAR widen(char c) {
  return WCHAR(static_cast<unsigned char>(c));
}
WCHAR widen(WCHAR c) {
  return c;
}

}  // namespace

// The view does not copy text, so the text must outlive it; lengths above kMaxLength are clamped,
// which cuts the text short.
UnicodeView::UnicodeView(PCWSTR text) {
  size_t length = terminated_length(text);
  if (length > UnicodeString::kMaxLength) length = UnicodeString::kMaxLength;
  string_ = UNICODE_STRING{USHORT(length * sizeof(WCHAR)), USHORT(length * sizeof(WCHAR)),
                           const_cast<PWSTR>(text)};
}

UnicodeView::UnicodeView(const UnicodeString& text) : string_(text.get()) {}

UnicodeString::UnicodeString(UnicodeString&& other) noexcept
    : string_(std::exchange(other.string_, UNICODE_STRING{0, 0, nullptr})),
      status_(other.status_) {}

// Without the self check, clear would free the very buffer being taken over.
UnicodeString& UnicodeString::operator=(UnicodeString&& other) noexcept {
  if (this != &other) {
    clear();
    string_ = std::exchange(other.string_, UNICODE_STRING{0, 0, nullptr});
    status_ = other.status_;
  }
  return *this;
}

UnicodeString UnicodeString::from_ascii(const char* text) {
  UnicodeString result;
  // Keeps the result in status_, because a factory cannot return it alongside the object.
  result.status_ = result.assign(text);
  return result;
}

UnicodeString UnicodeString::format(const char* format, ...) {
  UnicodeString result;
  va_list args;
  va_start(args, format);
  result.status_ = result.append_vformat(format, args);
  va_end(args);
  return result;
}

NTSTATUS UnicodeString::append_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const NTSTATUS status = append_vformat(format, args);
  va_end(args);
  return status;
}

NTSTATUS UnicodeString::append_vformat(const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  // The first pass measures on a copy, because vsnprintf consumes the va_list; count excludes the
  // terminator.
  const int count = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (count < 0) return STATUS_INVALID_PARAMETER;
  // The narrow text is a scratch block of its own: formatting straight into UTF-16 would need a
  // wide printf, whose "%s" reads wide strings.
  auto* narrow = static_cast<char*>(pool_allocate(size_t(count) + 1));
  if (narrow == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::vsnprintf(narrow, size_t(count) + 1, format, args);
  // Passing the current buffer as the prefix makes this an append.
  const NTSTATUS status = build(string_.Buffer, length(), narrow, size_t(count));
  pool_free(narrow);
  return status;
}

NTSTATUS UnicodeString::assign(const char* text) {
  // A null prefix makes this a replace; null text yields an allocated empty string.
  return build(nullptr, 0, text, text != nullptr ? std::strlen(text) : 0);
}

NTSTATUS UnicodeString::assign(UnicodeView text) {
  return build(nullptr, 0, text.get().Buffer, text.length());
}

NTSTATUS UnicodeString::append(const char* text) {
  return build(string_.Buffer, length(), text, text != nullptr ? std::strlen(text) : 0);
}

NTSTATUS UnicodeString::append(UnicodeView text) {
  return build(string_.Buffer, length(), text.get().Buffer, text.length());
}

template <typename Char>
static NTSTATUS build_text(const WCHAR* prefix, size_t prefix_length, const Char* tail,
                           size_t count, PWSTR* buffer_out) {
  const size_t total = prefix_length + count;
  // Caps the total at kMaxLength so the byte lengths fit the USHORT fields of UNICODE_STRING.
  if (total > UnicodeString::kMaxLength) return STATUS_INVALID_PARAMETER;
  auto* buffer = static_cast<PWSTR>(pool_allocate((total + 1) * sizeof(WCHAR)));
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  if (prefix_length != 0) std::memcpy(buffer, prefix, prefix_length * sizeof(WCHAR));
  for (size_t i = 0; i < count; ++i) buffer[prefix_length + i] = widen(tail[i]);
  buffer[total] = 0;
  *buffer_out = buffer;
  return STATUS_SUCCESS;
}

NTSTATUS UnicodeString::build(const WCHAR* prefix, size_t prefix_length, const char* tail,
                              size_t count) {
  PWSTR buffer = nullptr;
  const NTSTATUS status = build_text(prefix, prefix_length, tail, count, &buffer);
  if (NT_SUCCESS(status)) adopt(buffer, prefix_length + count);
  return status;
}

NTSTATUS UnicodeString::build(const WCHAR* prefix, size_t prefix_length, const WCHAR* tail,
                              size_t count) {
  PWSTR buffer = nullptr;
  const NTSTATUS status = build_text(prefix, prefix_length, tail, count, &buffer);
  if (NT_SUCCESS(status)) adopt(buffer, prefix_length + count);
  return status;
}

void UnicodeString::adopt(PWSTR buffer, size_t length) {
  // The old buffer may have been the prefix of the new text, so it goes only now.
  clear();
  string_ =
      UNICODE_STRING{USHORT(length * sizeof(WCHAR)), USHORT((length + 1) * sizeof(WCHAR)), buffer};
  status_ = STATUS_SUCCESS;
}

void UnicodeString::clear() {
  // pool_free ignores null, so clearing an empty string does nothing.
  pool_free(string_.Buffer);
  string_ = UNICODE_STRING{0, 0, nullptr};
}

LONG UnicodeString::compare(UnicodeView other, bool case_insensitive) const {
  return RtlCompareUnicodeString(&string_, &other.get(), case_insensitive ? TRUE : FALSE);
}

bool UnicodeString::equals(UnicodeView other, bool case_insensitive) const {
  return RtlEqualUnicodeString(&string_, &other.get(), case_insensitive ? TRUE : FALSE) != FALSE;
}

// Always returns the full length, so a result at or above capacity means the text was cut. For
// example, length 5 and capacity 3 writes two chars and a terminator and returns 5.
size_t UnicodeString::to_ascii(char* text, size_t capacity) const {
  const size_t n = length();
  if (capacity == 0) return n;
  const size_t copied = n < capacity - 1 ? n : capacity - 1;
  for (size_t i = 0; i < copied; ++i) {
    const WCHAR c = string_.Buffer[i];
    text[i] = c <= 0xFF ? static_cast<char>(c) : '?';
  }
  text[copied] = 0;
  return n;
}

}  // namespace kit
