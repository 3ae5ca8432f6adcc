// Library text is bytes; the panel shows each byte as the character of the same code (Latin-1),
// so that a name with bytes that are not UTF-8 still shows and goes back unchanged.
#pragma once

#include <wx/string.h>

#include <string>

inline wxString from_library(const char* text) { return wxString::From8BitData(text); }
inline std::string to_library(const wxString& text) {
  const wxCharBuffer bytes = text.To8BitData();
  return std::string(bytes.data(), bytes.length());
}
