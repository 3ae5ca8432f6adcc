// Loading modules. The modules are emulated: a test or a tool registers each one, by name, with
// the functions it exports (win32/emu/Environment.h). Each call is recorded.
#pragma once

#include "win32/base.h"

struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
// Cast to the function's own type before calling (this type converts to and from any without a
// warning).
using FARPROC = void (*)();

// `name` is matched by its last path element, ignoring case; ".dll" is implied when it has no
// extension. Null with ERROR_MOD_NOT_FOUND for a module not registered. Loading counts per
// process; the first load runs the module's load hook.
HMODULE LoadLibraryA(LPCSTR name);
// Exports by name only. Null with ERROR_PROC_NOT_FOUND for a name the module does not export,
// ERROR_MOD_NOT_FOUND for a module the process has not loaded.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
// The last free in the process runs the module's unload hook. FALSE with ERROR_MOD_NOT_FOUND for
// a module the process has not loaded.
BOOL FreeLibrary(HMODULE module);
// The module's path on the virtual Windows machine (null: the executable's,
// "C:\Program Files\<process name>.exe"). A path of `size` characters or more is cut to size - 1,
// terminated, and `size` returned with ERROR_INSUFFICIENT_BUFFER. 0 with ERROR_MOD_NOT_FOUND for
// a module the process has not loaded.
DWORD GetModuleFileNameA(HMODULE module, LPSTR file_name, DWORD size);
