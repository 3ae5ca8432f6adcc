// The machine's user-mode environment: version, debug output, modules, planned failures and
// records.
#include "win32/emu/Environment.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "user_context.h"
#include "win32/thread.h"

namespace win32 {

namespace {

// A module name as the loader compares it: the last path element, lower case, ".dll" implied.
std::string module_key(std::string_view name) {
  // Either separator counts, e.g. "C:\\Windows\\KERNEL32" becomes "KERNEL32" here and
  // "kernel32.dll" below.
  const size_t slash = name.find_last_of("\\/");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string key(name);
  // Only ASCII A–Z are lowered; bytes of 0x80 and above stay as they are.
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  // Any dot counts as an extension, so "foo.sys" stays "foo.sys" and only a bare "foo" gets
  // ".dll".
  if (key.find('.') == std::string::npos) key += ".dll";
  return key;
}

// The tasks of the multimedia class scheduler.
constexpr std::string_view kMmTasks[] = {"Audio",    "Capture",   "Distribution",  "Games",
                                         "Playback", "Pro Audio", "Window Manager"};

constexpr char kKernel32[] = "kernel32.dll";

// Recorded and always successful; nothing is redirected or changed.
BOOL wow64_enable_redirection(BOOLEAN enable) {
  kern::Process& process = win32::user_process();
  Environment::of(process.kernel())
      .record({"Wow64EnableWow64FsRedirection", enable ? "TRUE" : "FALSE", GetCurrentThreadId(),
               true});
  return TRUE;
}

}  // namespace

// Only a wdm_version of 0x0600 or more sets the version: high byte major, low byte minor, build
// 6000, e.g. 0x0601 gives 6.1 build 6000. Below that, version_ keeps its initial value.
Environment::Environment(kern::Kernel& kernel) : kernel_(kernel) {
  const uint16_t wdm = kernel.options().wdm_version;
  if (wdm >= 0x0600) version_ = OsVersion{DWORD(wdm >> 8), DWORD(wdm & 0xFF), 6000, ""};
  add_module(Module{kKernel32, {}, {}, {}, {}, true});
}

// Every entry whose key is kernel32.dll is changed; add_module refuses a second one, so there is
// at most one.
void Environment::set_wow64(bool present) {
  std::lock_guard guard(lock_);
  for (const auto& entry : modules_) {
    if (module_key(entry->module.name) != kKernel32) continue;
    if (present)
      entry->module.exports["Wow64EnableWow64FsRedirection"] =
          reinterpret_cast<FARPROC>(&wow64_enable_redirection);
    else
      entry->module.exports.erase("Wow64EnableWow64FsRedirection");
  }
}

std::vector<ShellLaunch> Environment::launches() const {
  std::lock_guard guard(lock_);
  return launches_;
}

std::vector<MessageBoxCall> Environment::message_boxes() const {
  std::lock_guard guard(lock_);
  return message_boxes_;
}

void Environment::set_launch_hook(std::function<void(const ShellLaunch&)> hook) {
  std::lock_guard guard(lock_);
  launch_hook_ = std::move(hook);
}

// The hook is copied under the lock, so a set_launch_hook during the call neither replaces nor
// destroys the running one.
void Environment::record_launch(const ShellLaunch& launch) {
  std::function<void(const ShellLaunch&)> hook;
  {
    std::lock_guard guard(lock_);
    launches_.push_back(launch);
    hook = launch_hook_;
  }
  if (hook) hook(launch);  // outside the lock: it may call the platform
}

void Environment::record_message_box(MessageBoxCall call) {
  std::lock_guard guard(lock_);
  message_boxes_.push_back(std::move(call));
}

void Environment::set_elevated(uint32_t process_id, bool elevated) {
  std::lock_guard guard(lock_);
  elevated_[process_id] = elevated;
}

// A process never passed to set_elevated counts as elevated; only an explicit false makes it not
// elevated.
bool Environment::elevated(uint32_t process_id) const {
  std::lock_guard guard(lock_);
  const auto it = elevated_.find(process_id);
  return it == elevated_.end() || it->second;
}

// The handle is the entry's address. A module is found only when preloaded or loaded by this
// process, and no load is counted here.
HMODULE Environment::loaded_module(uint32_t process_id, std::string_view name) const {
  std::lock_guard guard(lock_);
  const std::string key = module_key(name);
  for (const auto& entry : modules_)
    if (module_key(entry->module.name) == key &&
        (entry->module.preloaded || entry->loads.contains(process_id)))
      return reinterpret_cast<HMODULE>(entry.get());
  return nullptr;
}

// Empty for a handle that is unknown or not loaded by this process; a module without its own path
// gets one under system32.
std::string Environment::module_path(uint32_t process_id, HMODULE handle) const {
  std::lock_guard guard(lock_);
  const LoadedModule* entry = entry_locked(handle);
  if (entry == nullptr || !(entry->module.preloaded || entry->loads.contains(process_id)))
    return {};
  if (!entry->module.path.empty()) return entry->module.path;
  return "C:\\WINDOWS\\system32\\" + entry->module.name;
}

OsVersion Environment::version() const {
  std::lock_guard guard(lock_);
  return version_;
}

void Environment::set_version(OsVersion version) {
  std::lock_guard guard(lock_);
  version_ = std::move(version);
}

std::string Environment::debug_output() const {
  std::lock_guard guard(lock_);
  return debug_output_;
}

// Returns what was gathered and leaves the buffer empty.
std::string Environment::take_debug_output() {
  std::lock_guard guard(lock_);
  return std::exchange(debug_output_, {});
}

void Environment::set_debug_sink(std::function<void(std::string_view)> sink) {
  std::lock_guard guard(lock_);
  debug_sink_ = std::move(sink);
}

// With a sink set, text goes to the sink only and is not kept in debug_output_. The sink runs on a
// copy outside the lock, so it may write debug output itself.
void Environment::write_debug_output(std::string_view text) {
  std::unique_lock guard(lock_);
  if (!debug_sink_) {
    debug_output_ += text;
    return;
  }
  const auto sink = debug_sink_;
  guard.unlock();
  sink(text);
}

// Names collide by key, so "Avrt" and "C:\\x\\AVRT.DLL" are the same module and the second add
// throws.
void Environment::add_module(Module module) {
  std::lock_guard guard(lock_);
  const std::string key = module_key(module.name);
  for (const auto& entry : modules_)
    if (module_key(entry->module.name) == key)
      throw std::invalid_argument("module '" + module.name + "' is registered already");
  modules_.push_back(std::make_unique<LoadedModule>(LoadedModule{std::move(module), {}}));
}

namespace {

// Counts one creation against a planned failure; the error when this one is to fail.
std::optional<DWORD> count_creation(unsigned& to_failure, DWORD error) {
  // 0 means no failure is planned. With nth 3 the counter goes 3→2 (pass), 2→1 (pass), 1→0 (this
  // one fails). It then stays 0, so only one creation fails per plan; nth 1 fails the very next
  // one.
  if (to_failure == 0 || --to_failure != 0) return std::nullopt;
  return error;
}

}  // namespace

// Replaces any plan still pending.
void Environment::fail_thread_creation(unsigned nth, DWORD error) {
  std::lock_guard guard(lock_);
  thread_creations_to_failure_ = nth;
  thread_creation_error_ = error;
}

std::optional<DWORD> Environment::next_thread_creation() {
  std::lock_guard guard(lock_);
  return count_creation(thread_creations_to_failure_, thread_creation_error_);
}

// Atomic, so it is read and written without taking lock_.
void Environment::set_time_offset(DWORD milliseconds) {
  time_offset_.store(milliseconds);
}

DWORD Environment::time_offset() const {
  return time_offset_.load();
}

void Environment::fail_event_creation(unsigned nth, DWORD error) {
  std::lock_guard guard(lock_);
  event_creations_to_failure_ = nth;
  event_creation_error_ = error;
}

std::optional<DWORD> Environment::next_event_creation() {
  std::lock_guard guard(lock_);
  return count_creation(event_creations_to_failure_, event_creation_error_);
}

// One pending failure per function name; a second call before it is used replaces the error.
void Environment::fail_next_call(std::string function, DWORD error) {
  std::lock_guard guard(lock_);
  call_failures_[std::move(function)] = error;
}

std::optional<DWORD> Environment::next_call_failure(std::string_view function) {
  std::lock_guard guard(lock_);
  // The planned failure is erased when taken, so only the next call of that function fails.
  const auto at = call_failures_.find(function);
  if (at == call_failures_.end()) return std::nullopt;
  const DWORD error = at->second;
  call_failures_.erase(at);
  return error;
}

std::vector<DWORD> Environment::device_control_codes(uint32_t process_id) const {
  std::lock_guard guard(lock_);
  const auto found = device_controls_.find(process_id);
  return found == device_controls_.end() ? std::vector<DWORD>{} : found->second.codes;
}

uint64_t Environment::device_control_count(uint32_t process_id) const {
  std::lock_guard guard(lock_);
  const auto found = device_controls_.find(process_id);
  return found == device_controls_.end() ? 0 : found->second.count;
}

// Every call is counted, but only the first kDeviceControlCodesKept codes of a process are kept.
void Environment::record_device_control(uint32_t process_id, DWORD code) {
  std::lock_guard guard(lock_);
  DeviceControls& calls = device_controls_[process_id];
  ++calls.count;
  if (calls.codes.size() < kDeviceControlCodesKept) calls.codes.push_back(code);
}

std::vector<Call> Environment::calls() const {
  std::lock_guard guard(lock_);
  return calls_;
}

void Environment::clear_calls() {
  std::lock_guard guard(lock_);
  calls_.clear();
}

void Environment::record(Call call) {
  std::lock_guard guard(lock_);
  calls_.push_back(std::move(call));
}

// A thread whose priority was never set reads as THREAD_PRIORITY_NORMAL.
int Environment::thread_priority(DWORD thread_id) const {
  std::lock_guard guard(lock_);
  const auto it = priorities_.find(thread_id);
  return it == priorities_.end() ? THREAD_PRIORITY_NORMAL : it->second;
}

void Environment::set_thread_priority(DWORD thread_id, int priority) {
  std::lock_guard guard(lock_);
  priorities_[thread_id] = priority;
}

// The caller must hold lock_. A handle matches only the address of a registered entry, so a stray
// value gives null.
Environment::LoadedModule* Environment::entry_locked(HMODULE handle) const {
  for (const auto& entry : modules_)
    if (reinterpret_cast<HMODULE>(entry.get()) == handle) return entry.get();
  return nullptr;
}

// Counts loads per process; `*first` is true only when this process had none. An unregistered name
// returns null and leaves both outputs untouched.
HMODULE Environment::load_module(uint32_t process_id, std::string_view name,
                                 const Module** module, bool* first) {
  std::lock_guard guard(lock_);
  const std::string key = module_key(name);
  for (const auto& entry : modules_) {
    if (module_key(entry->module.name) != key) continue;
    *first = entry->loads[process_id]++ == 0;
    *module = &entry->module;
    return reinterpret_cast<HMODULE>(entry.get());
  }
  return nullptr;
}

// False for an unknown handle or one this process never loaded through load_module, even if
// preloaded. The last free erases the process's count, so a later load is again `first`.
bool Environment::free_module(uint32_t process_id, HMODULE handle, const Module** module,
                              bool* last) {
  std::lock_guard guard(lock_);
  LoadedModule* entry = entry_locked(handle);
  if (entry == nullptr) return false;
  const auto loads = entry->loads.find(process_id);
  if (loads == entry->loads.end()) return false;
  *last = --loads->second == 0;
  if (*last) entry->loads.erase(loads);
  *module = &entry->module;
  return true;
}

FARPROC Environment::find_export(uint32_t process_id, HMODULE handle, std::string_view name,
                                 DWORD* error, std::string* module_name) const {
  std::lock_guard guard(lock_);
  const LoadedModule* entry = entry_locked(handle);
  if (entry == nullptr || !(entry->module.preloaded || entry->loads.contains(process_id))) {
    *error = ERROR_MOD_NOT_FOUND;
    return nullptr;
  }
  *module_name = entry->module.name;
  const auto it = entry->module.exports.find(std::string(name));
  // An export entered with a null function counts as missing.
  if (it == entry->module.exports.end() || it->second == nullptr) {
    *error = ERROR_PROC_NOT_FOUND;
    return nullptr;
  }
  return it->second;
}

// Empty when the thread has no registration.
std::string Environment::mm_task(DWORD thread_id) const {
  std::lock_guard guard(lock_);
  for (const auto& [token, registration] : mm_registrations_)
    if (registration.thread_id == thread_id) return registration.task;
  return {};
}

// Names must match a task exactly, case included; an unknown one returns null before the lock is
// taken. Each token is 4 above the previous one and is never reused, and a thread may hold
// several.
HANDLE Environment::register_mm_thread(DWORD thread_id, std::string_view task) {
  if (std::find(std::begin(kMmTasks), std::end(kMmTasks), task) == std::end(kMmTasks))
    return nullptr;
  std::lock_guard guard(lock_);
  last_mm_token_ += 4;
  mm_registrations_[last_mm_token_] = MmRegistration{thread_id, std::string(task)};
  return reinterpret_cast<HANDLE>(last_mm_token_);
}

bool Environment::revert_mm_thread(HANDLE token) {
  std::lock_guard guard(lock_);
  // True only when the token was registered; it is then gone, so reverting it again gives false.
  return mm_registrations_.erase(reinterpret_cast<uintptr_t>(token)) == 1;
}

}  // namespace win32
