// Control side of the user-mode API: what a machine's Win32 reports, which modules it can load,
// what it was told to fail, and what it recorded. One per machine; tests and tools set it up
// before user code runs and read it afterwards. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/emu/Kernel.h"
#include "win32/base.h"
#include "win32/module.h"

namespace win32 {

struct OsVersion {
  DWORD major = 5;
  DWORD minor = 1;
  DWORD build = 2600;
  std::string service_pack = "Service Pack 2";
};

// A module LoadLibraryA can load, and the functions GetProcAddress finds in it.
struct Module {
  std::string name;  // with its extension, e.g. "avrt.dll"
  std::map<std::string, FARPROC> exports;
  // Stand in for the module's entry point: the first load in a process, the last free there
  // (a process that ends with the module loaded runs no unload hook).
  std::function<void()> on_load;
  std::function<void()> on_unload;
};

// A recorded call: LoadLibraryA, GetProcAddress, FreeLibrary (the module or export name),
// SetThreadPriority (the priority), and the emulated avrt.dll functions (the task name).
struct Call {
  std::string function;
  std::string argument;
  DWORD thread_id = 0;  // the calling thread
  bool succeeded = false;
  bool operator==(const Call&) const = default;
};

class Environment {
 public:
  // The machine's environment (made on first use).
  static Environment& of(kern::Kernel& kernel) { return kernel.extension<Environment>(); }
  // A machine whose kernel reports WDM 6.0 or later reports that Windows version; others 5.1.
  explicit Environment(kern::Kernel& kernel);

  OsVersion version() const;
  void set_version(OsVersion version);

  // Debug output is kept until taken, unless a sink receives it instead (an empty sink restores
  // keeping).
  std::string debug_output() const;
  std::string take_debug_output();
  void set_debug_sink(std::function<void(std::string_view text)> sink);

  // A name already registered (ignoring case) throws std::invalid_argument.
  void add_module(Module module);

  // The `nth` thread creation from now (1: the next one) fails with `error`.
  void fail_thread_creation(unsigned nth, DWORD error);
  // The `nth` event creation from now (1: the next one) fails with `error`.
  void fail_event_creation(unsigned nth, DWORD error);

  // The next call of `function` fails with `error`: one of GetModuleHandleA, RegisterClassExA,
  // CreateWindowExA, RegisterDeviceNotificationA and SetupDiGetClassDevsA (events and threads
  // above). Another failure planned for the same function replaces it.
  void fail_next_call(std::string function, DWORD error);

  // A host whose thread waits in a loop of its own (not in GetMessageA) learns here that a message
  // was queued for that thread, so it can pump: `waker` runs on the posting thread, outside every
  // lock of the platform. Empty clears it.
  void set_message_waker(DWORD thread_id, std::function<void()> waker);

  // Added to timeGetTime's milliseconds, so that a test can start that clock just below its wrap.
  void set_time_offset(DWORD milliseconds);
  DWORD time_offset() const;

  std::vector<Call> calls() const;
  void clear_calls();
  // The control codes the process's DeviceIoControl calls passed, in order (refused calls too).
  std::vector<DWORD> device_control_codes(uint32_t process_id) const;
  // THREAD_PRIORITY_NORMAL unless SetThreadPriority changed it.
  int thread_priority(DWORD thread_id) const;
  // The multimedia task the thread is registered under through avrt.dll; empty when none.
  std::string mm_task(DWORD thread_id) const;

  // ---- the API's side ----------------------------------------------------------------------
  void write_debug_output(std::string_view text);
  void record(Call call);
  void record_device_control(uint32_t process_id, DWORD code);
  // Counts a creation; the error when this one is to fail.
  std::optional<DWORD> next_thread_creation();
  std::optional<DWORD> next_event_creation();
  // The planned failure of `function`'s call, consumed.
  std::optional<DWORD> next_call_failure(std::string_view function);
  void set_thread_priority(DWORD thread_id, int priority);
  // Load counting per process. load_module returns null for an unknown name; `first` tells
  // whether the caller must run the load hook. free_module: false when not loaded; `last`
  // tells whether the caller must run the unload hook. find_export: null and `*error` set.
  HMODULE load_module(uint32_t process_id, std::string_view name, const Module** module,
                      bool* first);
  bool free_module(uint32_t process_id, HMODULE handle, const Module** module, bool* last);
  FARPROC find_export(uint32_t process_id, HMODULE handle, std::string_view name, DWORD* error,
                      std::string* module_name) const;
  // avrt.dll registrations: a token per registration, null when `task` is not a known task.
  HANDLE register_mm_thread(DWORD thread_id, std::string_view task);
  bool revert_mm_thread(HANDLE token);

 private:
  struct LoadedModule {
    Module module;
    std::map<uint32_t, unsigned> loads;  // by process id
  };
  LoadedModule* entry_locked(HMODULE handle) const;

  kern::Kernel& kernel_;
  mutable std::mutex lock_;
  OsVersion version_;
  std::string debug_output_;
  std::function<void(std::string_view)> debug_sink_;
  std::vector<std::unique_ptr<LoadedModule>> modules_;
  unsigned thread_creations_to_failure_ = 0;  // 0: none planned
  DWORD thread_creation_error_ = 0;
  unsigned event_creations_to_failure_ = 0;  // 0: none planned
  DWORD event_creation_error_ = 0;
  std::map<std::string, DWORD, std::less<>> call_failures_;
  std::atomic<DWORD> time_offset_{0};
  std::vector<Call> calls_;
  std::map<uint32_t, std::vector<DWORD>> device_control_codes_;  // by process id
  std::map<DWORD, int> priorities_;
  struct MmRegistration {
    DWORD thread_id;
    std::string task;
  };
  std::map<uintptr_t, MmRegistration> mm_registrations_;
  uintptr_t last_mm_token_ = 0;
};

// avrt.dll as the machine's system provides it: AvSetMmThreadCharacteristicsA and
// AvRevertMmThreadCharacteristics, recorded. `without` leaves exports out.
Module avrt_module(std::initializer_list<std::string_view> without = {});

}  // namespace win32
