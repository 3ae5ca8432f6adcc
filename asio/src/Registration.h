// Where hosts find the driver: HKEY_CLASSES_ROOT\CLSID\{class} with its InprocServer32 (the
// module's path), and HKEY_LOCAL_MACHINE\SOFTWARE\ASIO\OrvaneFirewire with the class and the
// description. The installation adds "Control Panel Binary Path" to the latter; the driver only
// reads it, to start the control panel.
#pragma once

#include <cstdint>

namespace orvane::asio {

inline constexpr char kModuleName[] = "OrvaneFirewireAsio.dll";
inline constexpr char kDriverKey[] = "SOFTWARE\\ASIO\\OrvaneFirewire";
inline constexpr char kDescription[] = "ASIO Orvane Firewire";
inline constexpr char kPanelPathValue[] = "Control Panel Binary Path";

// Failures of the registration and unregistration, shown in their message.
enum RegistrationError : int32_t {
  kModuleNotLoaded = -101,   // no module loaded under kModuleName
  kModulePathMissing = -102,
  kClassTextFailed = -103,
  kClassAnsiFailed = -104,
  kRegistryWriteFailed = -105,  // a key or value could not be written (e.g. not elevated)
};

// 0, or a RegistrationError; a failure has shown its message.
int32_t register_server();
int32_t unregister_server();

// Starts the control-panel program the installation recorded; nothing when there is none.
void control_panel_launch();

}  // namespace orvane::asio
