// --asio-register and --asio-panel: the ASIO driver registered as regsvr32 registers it and
// unregistered again, with every registry entry each step wrote or removed; and the control panel
// started as a host asks the driver for it, after the installation recorded the panel's path.
// Launches are recorded by the platform: nothing starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {
class Machine;
}

namespace kovasim {

struct RegistryEntry {
  std::string key;    // full kernel path
  std::string value;  // "" for the key's default value
  std::string data;   // text of a string, or the bytes in hex
};

struct AsioRegisterReport {
  int32_t registered = 0;    // DllRegisterServer's result
  int32_t unregistered = 0;  // DllUnregisterServer's result
  std::vector<RegistryEntry> written;
  std::vector<RegistryEntry> removed;
  std::vector<std::string> messages;  // message boxes the driver showed
};

struct AsioPanelReport {
  bool launched = false;
  std::string program;
  std::string arguments;
  std::string error;  // why no launch was recorded
};

// The text report's lines.
std::string asio_register_text(const AsioRegisterReport& report);
std::string asio_panel_text(const AsioPanelReport& report);

// Loads the module at `module_path` (once per machine) for both.
class AsioInstall {
 public:
  AsioInstall(sim::Machine& machine, const std::string& module_path);
  ~AsioInstall();
  AsioInstall(const AsioInstall&) = delete;
  AsioInstall& operator=(const AsioInstall&) = delete;

  AsioRegisterReport register_and_unregister();
  // Registers, records the panel's path, has a host find the driver, init it and ask for its
  // panel; then unregisters.
  AsioPanelReport panel();

 private:
  struct State;
  State* state_;
};

}  // namespace kovasim
