// GetVersionExA: the version the machine is configured with.
#include <cstring>

#include "user_context.h"
#include "win32/emu/Environment.h"
#include "win32/version.h"

// Fills `info` from the version the environment holds for the machine.
BOOL GetVersionExA(LPOSVERSIONINFOA info) {
  kern::Process& process = win32::user_process();
  if (info == nullptr) return win32::fail(ERROR_INVALID_PARAMETER);
  // Only the exact size of OSVERSIONINFOA is accepted.
  if (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA))
    return win32::fail(ERROR_INSUFFICIENT_BUFFER);
  const win32::OsVersion version = win32::Environment::of(process.kernel()).version();
  info->dwMajorVersion = version.major;
  info->dwMinorVersion = version.minor;
  info->dwBuildNumber = version.build;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  // The buffer is zeroed and at most its size less one character is copied, so the service-pack
  // text always ends with a terminator and a longer one is cut short.
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  version.service_pack.copy(info->szCSDVersion, sizeof info->szCSDVersion - 1);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
