// The emulated avrt.dll: registering a thread with the multimedia class scheduler is recorded;
// in real time a "Pro Audio" thread runs ahead of normal threads, as a time-critical one does.
#include <algorithm>

#include "kernel/emu/Kernel.h"
#include "thread_level.h"
#include "user_context.h"
#include "win32/emu/Environment.h"
#include "win32/thread.h"

namespace {

// Each call is recorded, even one rejected for a null argument, where the task is logged as empty.
// The token comes from the environment and is null for any name outside its task list, which gives
// ERROR_INVALID_TASK_NAME. The thread's level is re-applied only after the registration is stored,
// and `*task_index` is always 0.
HANDLE AvSetMmThreadCharacteristicsA(LPCSTR task_name, LPDWORD task_index) {
  win32::Environment& environment = win32::Environment::of(win32::user_process().kernel());
  const DWORD thread_id = GetCurrentThreadId();
  if (task_name == nullptr || task_index == nullptr) {
    environment.record({"AvSetMmThreadCharacteristicsA", "", thread_id, false});
    win32::fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HANDLE token = environment.register_mm_thread(thread_id, task_name);
  environment.record({"AvSetMmThreadCharacteristicsA", task_name, thread_id, token != nullptr});
  if (token == nullptr) {
    win32::fail(ERROR_INVALID_TASK_NAME);
    return nullptr;
  }
  *task_index = 0;
  win32::apply_thread_level(kern::current_thread());
  SetLastError(ERROR_SUCCESS);
  return token;
}

// The token must still be registered: a second revert of the same token finds nothing to erase and
// fails with ERROR_INVALID_HANDLE. The thread's level is re-applied only when a registration was
// actually removed.
BOOL AvRevertMmThreadCharacteristics(HANDLE token) {
  win32::Environment& environment = win32::Environment::of(win32::user_process().kernel());
  const bool reverted = environment.revert_mm_thread(token);
  environment.record({"AvRevertMmThreadCharacteristics", "", GetCurrentThreadId(), reverted});
  if (reverted) win32::apply_thread_level(kern::current_thread());
  return reverted ? TRUE : win32::fail(ERROR_INVALID_HANDLE);
}

}  // namespace

namespace win32 {

// Builds avrt.dll with both exports, minus any named in `without`. A left-out name is absent from
// `exports`, so a lookup of it gives ERROR_PROC_NOT_FOUND.
Module avrt_module(std::initializer_list<std::string_view> without) {
  Module module{"avrt.dll", {}, {}, {}, {}, false};
  const std::pair<const char*, FARPROC> exports[] = {
      {"AvSetMmThreadCharacteristicsA", reinterpret_cast<FARPROC>(&AvSetMmThreadCharacteristicsA)},
      {"AvRevertMmThreadCharacteristics",
       reinterpret_cast<FARPROC>(&AvRevertMmThreadCharacteristics)},
  };
  for (const auto& [name, function] : exports)
    if (std::find(without.begin(), without.end(), name) == without.end())
      module.exports.emplace(name, function);
  return module;
}

}  // namespace win32
