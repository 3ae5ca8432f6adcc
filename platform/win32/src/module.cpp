// LoadLibraryA, GetProcAddress and FreeLibrary over the machine's registered modules.
#include <cstring>
#include <string>

#include "user_context.h"
#include "win32/emu/Environment.h"
#include "win32/module.h"
#include "win32/thread.h"

namespace {

// Every call is logged with the calling thread id and whether it succeeded, so the log also shows
// lookups of missing modules and exports.
void record(win32::Environment& environment, const char* function, std::string argument,
            bool succeeded) {
  environment.record({function, std::move(argument), GetCurrentThreadId(), succeeded});
}

}  // namespace

HMODULE LoadLibraryA(LPCSTR name) {
  kern::Process& process = win32::user_process();
  win32::Environment& environment = win32::Environment::of(process.kernel());
  if (name == nullptr) {
    win32::fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const win32::Module* module = nullptr;
  bool first = false;
  // on_load runs only when load_module reports first, not on every LoadLibraryA of the same
  // module.
  HMODULE handle = environment.load_module(process.id(), name, &module, &first);
  record(environment, "LoadLibraryA", name, handle != nullptr);
  if (handle == nullptr) {
    win32::fail(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (first && module->on_load) module->on_load();
  SetLastError(ERROR_SUCCESS);
  return handle;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  kern::Process& process = win32::user_process();
  win32::Environment& environment = win32::Environment::of(process.kernel());
  // Small values name exports by ordinal, which no emulated module has.
  if (reinterpret_cast<uintptr_t>(name) < 0x10000) {
    win32::fail(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  DWORD error = ERROR_SUCCESS;
  std::string module_name;
  FARPROC function = environment.find_export(process.id(), module, name, &error, &module_name);
  record(environment, "GetProcAddress", name, function != nullptr);
  if (function == nullptr) {
    win32::fail(error);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return function;
}

BOOL FreeLibrary(HMODULE handle) {
  kern::Process& process = win32::user_process();
  win32::Environment& environment = win32::Environment::of(process.kernel());
  const win32::Module* module = nullptr;
  bool last = false;
  const bool freed = environment.free_module(process.id(), handle, &module, &last);
  // On failure module may still be null, so no name is read from it and an empty argument is
  // logged instead.
  record(environment, "FreeLibrary", freed ? module->name : std::string(), freed);
  if (!freed) return win32::fail(ERROR_MOD_NOT_FOUND);
  // on_unload runs only when free_module reports last, the counterpart of on_load running on
  // first.
  if (last && module->on_unload) module->on_unload();
  return TRUE;
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR file_name, DWORD size) {
  kern::Process& process = win32::user_process();
  win32::Environment& environment = win32::Environment::of(process.kernel());
  // A null module names the process's own executable, built from the process name under a fixed
  // Program Files path. An empty path from module_path means the handle is not known to the
  // process.
  const std::string path = module == nullptr
                               ? "C:\\Program Files\\" + process.name() + ".exe"
                               : environment.module_path(process.id(), module);
  if (path.empty()) {
    win32::fail(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  if (file_name == nullptr || size == 0) {
    win32::fail(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // On truncation, size - 1 characters and a terminator are written and size is returned. Example:
  // a 20-character path with size 8 copies 7 characters, puts the terminator at index 7 and
  // returns 8.
  if (path.size() >= size) {
    std::memcpy(file_name, path.data(), size - 1);
    file_name[size - 1] = 0;
    win32::fail(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(file_name, path.c_str(), path.size() + 1);
  SetLastError(ERROR_SUCCESS);
  // On success the count excludes the terminator.
  return DWORD(path.size());
}
