// The driver installed on a simulated machine, and found as hosts find it. The module, loaded with
// dlopen, becomes known to the machine's loader under its name at a virtual Windows path, so that
// LoadLibraryA, GetModuleHandleA and GetModuleFileNameA see it there; regsvr32 and the
// installation are played here, never by the driver. Calls that use the platform need a thread
// joined to the machine acting for a process.
#pragma once

#include <string>
#include <vector>

#include "asiohost/AsioHost.h"

namespace kern {
class Kernel;
}

namespace asiohost {

inline constexpr char kModuleVirtualPath[] = "C:\\Program Files\\Orvane\\OrvaneFirewireAsio.dll";
// The control panel's program, where the installation puts it.
inline constexpr char kPanelVirtualPath[] = "C:\\Program Files\\Orvane\\Vorn.exe";

// Makes `module` loadable as "OrvaneFirewireAsio.dll" at `virtual_path`, with its four exports.
// Once per machine.
void make_loadable(kern::Kernel& kernel, const Module& module,
                   const std::string& virtual_path = kModuleVirtualPath);

// As regsvr32 does: loads the module by its path, calls DllRegisterServer (or
// DllUnregisterServer) and frees it. The export's result; E_FAIL when the module or the export
// cannot be found.
HRESULT regsvr32(const std::string& virtual_path, bool unregister = false);

// The installation's own entry: the control panel's path in the driver's key
// (HKLM\SOFTWARE\ASIO\OrvaneFirewire, "Control Panel Binary Path").
void install_panel_path(kern::Kernel& kernel, const std::string& path = kPanelVirtualPath);

// A driver as a host lists it: the subkey of HKLM\SOFTWARE\ASIO, its "CLSID", and the
// InprocServer32 path that class leads to (empty when it leads nowhere).
struct ListedDriver {
  std::string name;
  std::string clsid;
  std::string path;
};
std::vector<ListedDriver> list_drivers();

// Loads the listed driver with LoadLibraryA and creates an instance through its
// DllGetClassObject, as IASIO. Null on failure (`*result` set when given). The module stays
// loaded in the process.
IASIO* create_listed(const ListedDriver& driver, HRESULT* result = nullptr);

}  // namespace asiohost
