// Starting programs and showing messages, as far as this system asks for them. Nothing starts and
// nothing is shown: each call is recorded in the machine's environment (win32/emu/Environment.h).
#pragma once

#include "win32/base.h"
#include "win32/module.h"
#include "win32/window.h"

constexpr int SW_SHOWNORMAL = 1;
constexpr UINT MB_OK = 0x00000000;
constexpr int IDOK = 1;

// Records the launch and returns 42 (a value above 32: success).
HINSTANCE ShellExecuteA(HWND owner, LPCSTR verb, LPCSTR file, LPCSTR parameters,
                        LPCSTR directory, int show);
// The window the user works in: the same fake window for every process.
HWND GetForegroundWindow();
// Records the box and returns IDOK at once.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
