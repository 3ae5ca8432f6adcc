// The version of the system, as the machine is configured (win32/emu/Environment.h).
#pragma once

#include "win32/base.h"

constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;  // in: sizeof(OSVERSIONINFOA)
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  char szCSDVersion[128];  // service pack, zero-terminated
};
using LPOSVERSIONINFOA = OSVERSIONINFOA*;

// FALSE with ERROR_INSUFFICIENT_BUFFER when dwOSVersionInfoSize is not the size of the record.
BOOL GetVersionExA(LPOSVERSIONINFOA info);
