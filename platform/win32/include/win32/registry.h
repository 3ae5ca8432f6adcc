// The registry API of user mode, over the kernel's store: the machine hive and its Classes
// branch, ANSI names and strings (REG_SZ is kept as UTF-16 in the store, as Windows keeps it).
// Each call returns its Win32 error and leaves the last error alone.
#pragma once

#include "kernel/registry.h"  // REG_* types, KEY_* rights
#include "win32/base.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using LSTATUS = LONG;
using REGSAM = ACCESS_MASK;
using LPBYTE = BYTE*;

// Predefined keys: \Registry\Machine\SOFTWARE\Classes and \Registry\Machine.
inline const HKEY HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(uintptr_t{0x80000000});
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t{0x80000002});


struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using PFILETIME = FILETIME*;

// A process that is not elevated (win32/emu/Environment.h) gets ERROR_ACCESS_DENIED for any call
// that creates, deletes or opens for writing.
// An empty or null subkey opens the key itself again.
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subkey, DWORD options, REGSAM desired, PHKEY result);
// Creates every missing key along the path; `disposition` gets REG_CREATED_NEW_KEY or
// REG_OPENED_EXISTING_KEY (of the last key).
LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subkey, DWORD reserved, LPSTR class_name, DWORD options,
                        REGSAM desired, LPSECURITY_ATTRIBUTES security, PHKEY result,
                        LPDWORD disposition);
LSTATUS RegCloseKey(HKEY key);
// A REG_SZ comes back as ANSI with its terminator; ERROR_MORE_DATA (with the size needed in
// `size`) when `data` is too small, ERROR_FILE_NOT_FOUND for a missing value.
LSTATUS RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD size);
LSTATUS RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD size);
// Subkeys in name order; ERROR_NO_MORE_ITEMS past the last, ERROR_MORE_DATA when the name (and
// its terminator) does not fit.
LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD name_size, LPDWORD reserved,
                      LPSTR class_name, LPDWORD class_size, PFILETIME last_write);
// Only a key without subkeys (else ERROR_ACCESS_DENIED).
LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subkey);
LSTATUS RegDeleteValueA(HKEY key, LPCSTR name);
