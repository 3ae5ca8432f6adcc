// Starting the control panel (see Registration.h).
#include <cstdint>

#include "Registration.h"
#include "win32/windows.h"

namespace orvane::asio {

namespace {

constexpr DWORD kMaxPanelPath = 260;

using RedirectionSwitch = BOOL (*)(BOOLEAN enable);

// On a 64-bit system the panel is a 64-bit program the 32-bit driver must find where it is.
RedirectionSwitch redirection_switch() {
  HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
  if (kernel32 == nullptr) return nullptr;
  return reinterpret_cast<RedirectionSwitch>(
      GetProcAddress(kernel32, "Wow64EnableWow64FsRedirection"));
}

// The recorded path, terminated; false when there is none. Read only: a standard user may not
// write the machine's keys, and a missing key must not come back as an empty driver entry.
bool panel_path(char (&path)[kMaxPanelPath + 1]) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return false;
  DWORD type = 0;
  DWORD size = kMaxPanelPath;
  const LSTATUS status =
      RegQueryValueExA(key, kPanelPathValue, nullptr, &type, reinterpret_cast<BYTE*>(path), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ || size > kMaxPanelPath) return false;
  path[size] = 0;  // a value stored without its terminator ends here
  return path[0] != 0;
}

}  // namespace

void control_panel_launch() {
  const RedirectionSwitch redirection = redirection_switch();
  if (redirection != nullptr) redirection(FALSE);
  char path[kMaxPanelPath + 1] = {};
  if (!panel_path(path))
    OutputDebugStringA("OrvaneFirewireAsio: no control panel is installed\n");
  else if (reinterpret_cast<uintptr_t>(ShellExecuteA(GetForegroundWindow(), nullptr, path, nullptr,
                                                     "", SW_SHOWNORMAL)) <= 32)
    OutputDebugStringA("OrvaneFirewireAsio: the control panel did not start\n");
  if (redirection != nullptr) redirection(TRUE);
}

}  // namespace orvane::asio
