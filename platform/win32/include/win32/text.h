// Text conversion between UTF-16 and the ANSI code page (Latin-1 here).
#pragma once

#include "win32/base.h"

constexpr UINT CP_ACP = 0;

// UTF-16 to the ANSI code page: characters above U+00FF become `default_char` (or '?') and set
// `*used_default`. `length` -1 converts up to and with the terminator. `size` 0 asks for the
// size needed; too small a buffer gives 0 with ERROR_INSUFFICIENT_BUFFER. Code pages other than
// CP_ACP give 0 with ERROR_INVALID_PARAMETER.
int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR text, int length, LPSTR out,
                        int size, LPCSTR default_char, PBOOL used_default);
