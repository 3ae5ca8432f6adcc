// Writing GUIDs: com::guid("2967943C-0E6A-403E-BE72-64D703D5CCB3") is a constant expression, and
// a malformed text fails to compile where a constant is required.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kernel/types.h"  // GUID

namespace com {

namespace detail {

constexpr unsigned hex_digit(char c) {
  if (c >= '0' && c <= '9') return unsigned(c - '0');
  if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return unsigned(c - 'A' + 10);
  throw "GUID text: not a hexadecimal digit";  // a compile error in a constant expression
}

constexpr unsigned long long hex_field(std::string_view text, size_t at, size_t digits) {
  unsigned long long value = 0;
  for (size_t i = 0; i < digits; ++i) value = value << 4 | hex_digit(text[at + i]);
  return value;
}

}  // namespace detail

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", optionally in braces.
constexpr GUID guid(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    text = text.substr(1, 36);
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    throw "GUID text: expected XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX";
  GUID g{};
  g.Data1 = ULONG(detail::hex_field(text, 0, 8));
  g.Data2 = USHORT(detail::hex_field(text, 9, 4));
  g.Data3 = USHORT(detail::hex_field(text, 14, 4));
  g.Data4[0] = UCHAR(detail::hex_field(text, 19, 2));
  g.Data4[1] = UCHAR(detail::hex_field(text, 21, 2));
  for (size_t i = 0; i < 6; ++i) g.Data4[2 + i] = UCHAR(detail::hex_field(text, 24 + 2 * i, 2));
  return g;
}

// The same text form, upper case, without braces (for messages and tests).
std::string to_string(const GUID& g);

}  // namespace com
