// The machine's DirectSound output devices: its enabled audio render interfaces, read through
// SetupAPI, then the fake devices of the environment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dsound/dsound.h"
#include "win32/registry.h"

namespace dsound {

struct RenderDevice {
  GUID guid;
  std::string description;
  std::string path;  // empty for a fake device
};

// Win32's error of the interface listing when it fails.
std::optional<DWORD> list_render_devices(std::vector<RenderDevice>* devices);

// Runs `use` with the interface's own key, opened with `access` (made first with `create`); the
// key's Win32 error when the interface is gone or its key cannot be opened.
DWORD with_interface_key(const std::string& path, REGSAM access, bool create,
                         const std::function<void(HKEY)>& use);

}  // namespace dsound
