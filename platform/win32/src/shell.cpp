// ShellExecuteA, GetForegroundWindow and MessageBoxA: recorded, never acted on.
#include "win32/shell.h"

#include "user_context.h"
#include "win32/emu/Environment.h"

namespace {

std::string text_of(LPCSTR text) {
  return text == nullptr ? std::string() : std::string(text);
}

}  // namespace

// The launch is only recorded in the environment; 42 is above 32, the range ShellExecute callers
// read as success.
HINSTANCE ShellExecuteA(HWND owner, LPCSTR verb, LPCSTR file, LPCSTR parameters,
                        LPCSTR directory, int show) {
  kern::Process& process = win32::user_process();
  win32::Environment::of(process.kernel())
      .record_launch({reinterpret_cast<uintptr_t>(owner), text_of(verb), text_of(file),
                      text_of(parameters), text_of(directory), show});
  return reinterpret_cast<HINSTANCE>(uintptr_t{42});
}

HWND GetForegroundWindow() {
  win32::user_process();
  // A fixed value from Environment with no window behind it; user_process only checks the calling
  // context.
  return reinterpret_cast<HWND>(win32::Environment::kForegroundWindow);
}

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  kern::Process& process = win32::user_process();
  win32::Environment::of(process.kernel())
      .record_message_box({reinterpret_cast<uintptr_t>(owner), text_of(text), text_of(caption),
                           type});
  // No box is shown, so every call answers as if the user chose OK.
  return IDOK;
}
