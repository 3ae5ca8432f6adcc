// WideCharToMultiByte for the ANSI code page.
#include "win32/text.h"

#include <string>

#include "user_context.h"

// Only CP_ACP is served, and the flags argument is ignored.
int WideCharToMultiByte(UINT code_page, DWORD, LPCWSTR text, int length, LPSTR out, int size,
                        LPCSTR default_char, PBOOL used_default) {
  // A length of 0 is refused, and -1 means the text ends at its terminator.
  if (code_page != CP_ACP || text == nullptr || length < -1 || length == 0 || size < 0 ||
      (size > 0 && out == nullptr))
    return win32::fail(ERROR_INVALID_PARAMETER), 0;
  size_t count = 0;
  if (length == -1) {
    while (text[count] != 0) ++count;
    // Because the terminator is counted, the result for u"ab" with length -1 is 3.
    ++count;  // the terminator is converted too
  } else {
    count = size_t(length);
  }
  if (used_default != nullptr) *used_default = FALSE;
  std::string converted;
  converted.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // Code units up to 0xFF are kept byte for byte; any higher one becomes the default character,
    // or '?' when none is given, and sets *used_default.
    if (text[i] <= 0xFF) {
      converted += char(text[i]);
      continue;
    }
    converted += default_char != nullptr ? *default_char : '?';
    if (used_default != nullptr) *used_default = TRUE;
  }
  // Size 0 only asks for the needed length and writes nothing.
  if (size == 0) return int(converted.size());
  // Nothing is written when the output does not fit.
  if (converted.size() > size_t(size)) return win32::fail(ERROR_INSUFFICIENT_BUFFER), 0;
  for (size_t i = 0; i < converted.size(); ++i) out[i] = converted[i];
  SetLastError(ERROR_SUCCESS);
  return int(converted.size());
}
