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
#include "kernel/emu/LendingMutex.h"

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
  // Where the module is on the virtual Windows machine, as GetModuleFileNameA reports it; empty:
  // "C:\WINDOWS\system32\" + name.
  std::string path;
  // A system module every process has loaded from its start (GetModuleHandleA finds it).
  bool preloaded = false;
};

// A ShellExecuteA call: what would have been started. Null texts are recorded as empty.
struct ShellLaunch {
  uintptr_t owner = 0;  // the HWND given
  std::string verb, file, parameters, directory;
  int show = 0;
  bool operator==(const ShellLaunch&) const = default;
};

// A MessageBoxA call: what would have been shown.
struct MessageBoxCall {
  uintptr_t owner = 0;
  std::string text, caption;
  unsigned type = 0;
  bool operator==(const MessageBoxCall&) const = default;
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

  // The foreground window GetForegroundWindow reports (a window of no process here).
  static constexpr uintptr_t kForegroundWindow = 0x000100A4;
  // Launches and message boxes, in call order. Nothing starts and nothing is shown: a hook may
  // start a program of its own for a launch (on the calling thread; empty clears it).
  std::vector<ShellLaunch> launches() const;
  std::vector<MessageBoxCall> message_boxes() const;
  void set_launch_hook(std::function<void(const ShellLaunch&)> hook);

  // A process that is not elevated may not create keys under HKEY_LOCAL_MACHINE nor open them for
  // writing (ERROR_ACCESS_DENIED). Processes are elevated unless told otherwise.
  void set_elevated(uint32_t process_id, bool elevated);
  bool elevated(uint32_t process_id) const;

  // kernel32.dll, which every process has loaded, exports Wow64EnableWow64FsRedirection only on a
  // 64-bit system (off by default: 32-bit XP). Its calls are recorded ("TRUE" or "FALSE").
  void set_wow64(bool present);

  std::vector<Call> calls() const;
  void clear_calls();
  // The control codes the process's DeviceIoControl calls passed, in order (refused calls too):
  // the first kDeviceControlCodesKept, so that a process that runs for hours does not grow.
  static constexpr size_t kDeviceControlCodesKept = 1 << 16;
  std::vector<DWORD> device_control_codes(uint32_t process_id) const;
  // How many DeviceIoControl calls the process made, all of them.
  uint64_t device_control_count(uint32_t process_id) const;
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
  // A module the process has loaded (or every process has), by name; null when none.
  HMODULE loaded_module(uint32_t process_id, std::string_view name) const;
  // The module's virtual path; empty for a handle the process has not loaded.
  std::string module_path(uint32_t process_id, HMODULE handle) const;
  void record_launch(const ShellLaunch& launch);
  void record_message_box(MessageBoxCall call);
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
  mutable kern::LendingMutex lock_;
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
  struct DeviceControls {
    std::vector<DWORD> codes;  // the first kDeviceControlCodesKept
    uint64_t count = 0;
  };
  std::map<uint32_t, DeviceControls> device_controls_;  // by process id
  std::vector<ShellLaunch> launches_;
  std::vector<MessageBoxCall> message_boxes_;
  std::function<void(const ShellLaunch&)> launch_hook_;
  std::map<uint32_t, bool> elevated_;  // by process id; absent: elevated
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
