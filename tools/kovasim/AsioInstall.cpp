// The ASIO driver's registration and control-panel launch for kovasim (see AsioInstall.h).
#include "AsioInstall.h"

#include <cstdio>
#include <map>
#include <memory>
#include <optional>

#include "Utf8.h"
#include "asiohost/AsioHost.h"
#include "asiohost/Installation.h"
#include "kernel/emu/Registry.h"
#include "sim/Machine.h"
#include "win32/emu/Environment.h"
#include "win32/windows.h"

namespace kovasim {

namespace {

const std::u16string kSoftware = u"\\Registry\\Machine\\SOFTWARE";

// String values come back as UTF-8 text; any other value as its bytes in uppercase hex, two digits
// per byte, so bytes 0x01 0xAB give "01AB". A value that does not exist gives "", the same as an
// empty binary value.
std::string data_text(kern::Registry& r, const std::u16string& key, const std::u16string& name) {
  if (const auto text = r.string(key, name)) return tools::utf8(*text);
  std::string hex;
  const std::optional<kern::RegistryValue> value = r.value(key, name);
  if (!value) return hex;
  for (const uint8_t byte : value->data) {
    // Two digits and the terminating null; snprintf never writes more than this.
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", byte);
    hex += digits;
  }
  return hex;
}

using Values = std::map<std::pair<std::string, std::string>, std::string>;

// Every value under SOFTWARE (where both registrations live); a key without values as its key.
void collect(kern::Registry& r, const std::u16string& key, Values* out) {
  // Each value is keyed by (full key path, value name), so the same name under different keys
  // stays apart.
  const std::vector<std::u16string> names = r.value_names(key);
  for (const std::u16string& name : names)
    (*out)[{tools::utf8(key), tools::utf8(name)}] = data_text(r, key, name);
  // Depth first: subkey paths are built by joining with a backslash, so every key under SOFTWARE
  // is visited once per snapshot.
  for (const std::u16string& sub : r.subkey_names(key)) collect(r, key + u"\\" + sub, out);
}

Values values(sim::Machine& machine) {
  Values out;
  // The whole SOFTWARE tree as one snapshot; register_and_unregister compares snapshots taken
  // around each regsvr32 call.
  collect(machine.kernel().registry(), kSoftware, &out);
  return out;
}

// Entries of `after` that `before` lacks or holds with other data.
std::vector<RegistryEntry> difference(const Values& after, const Values& before) {
  std::vector<RegistryEntry> out;
  // The map is ordered, so the result is sorted by key and then value name. Entries only in
  // `before` are not reported; removals are found by calling this with the snapshots swapped.
  for (const auto& [where, data] : after) {
    const auto found = before.find(where);
    if (found == before.end() || found->second != data)
      out.push_back({where.first, where.second, data});
  }
  return out;
}

std::vector<std::string> messages(sim::Machine& machine, size_t from) {
  std::vector<std::string> out;
  // The environment keeps every message box shown on this machine; `from` is the count taken
  // before the step, so only the boxes it added are returned.
  const auto boxes = win32::Environment::of(machine.kernel()).message_boxes();
  for (size_t i = from; i < boxes.size(); ++i) out.push_back(boxes[i].text);
  return out;
}

std::string entries_text(const char* what, const std::vector<RegistryEntry>& entries) {
  std::string out;
  for (const RegistryEntry& e : entries)
    out += std::string("  ") + what + " " + e.key + " [" + (e.value.empty() ? "(default)" : e.value) +
           "] = " + e.data + "\n";
  return out;
}

}  // namespace

std::string asio_register_text(const AsioRegisterReport& report) {
  std::string out = "asio registration: DllRegisterServer " + std::to_string(report.registered) +
                    ", DllUnregisterServer " + std::to_string(report.unregistered) + "\n";
  out += entries_text("written", report.written);
  out += entries_text("removed", report.removed);
  for (const std::string& text : report.messages) out += "  message: " + text + "\n";
  return out;
}

std::string asio_panel_text(const AsioPanelReport& report) {
  if (!report.launched) return "asio control panel: nothing started (" + report.error + ")\n";
  return "asio control panel: launched " + report.program +
         (report.arguments.empty() ? "" : " " + report.arguments) + "\n";
}

// Owned through a raw pointer and deleted in the destructor; the class's deleted copy operations
// keep a second owner from deleting it again.
struct AsioInstall::State {
  sim::Machine& machine;
  asiohost::Module module;
  kern::Process& process;
};

AsioInstall::AsioInstall(sim::Machine& machine, const std::string& module_path)
    : state_(new State{machine, asiohost::Module(module_path), machine.create_process("regsvr32")}) {
  if (state_->module.loaded()) asiohost::make_loadable(machine.kernel(), state_->module);
}

AsioInstall::~AsioInstall() {
  // The process goes before the State that holds the reference to it is deleted.
  state_->machine.kernel().destroy_process(state_->process);
  delete state_;
}

AsioRegisterReport AsioInstall::register_and_unregister() {
  AsioRegisterReport report;
  sim::Machine& machine = state_->machine;
  kern::ProcessScope acting(state_->process);
  // Counted before either regsvr32 call, so the report holds only the boxes shown during
  // registration and unregistration.
  const size_t boxes = win32::Environment::of(machine.kernel()).message_boxes().size();
  const Values before = values(machine);
  report.registered = asiohost::regsvr32(asiohost::kModuleVirtualPath);
  const Values registered = values(machine);
  report.unregistered = asiohost::regsvr32(asiohost::kModuleVirtualPath, true);
  const Values after = values(machine);
  // Entries the registration added or changed.
  report.written = difference(registered, before);
  // Entries present after registration that the unregistration deleted or left with other data;
  // entries that were there before and never touched appear in neither list.
  report.removed = difference(registered, after);
  report.messages = messages(machine, boxes);
  return report;
}

AsioPanelReport AsioInstall::panel() {
  AsioPanelReport report;
  sim::Machine& machine = state_->machine;
  win32::Environment& environment = win32::Environment::of(machine.kernel());
  // A separate host process, so the driver is created and asked for its panel outside the
  // registering process; it is destroyed once the machine has settled.
  kern::Process& host = machine.create_process("asio host");
  {
    kern::ProcessScope acting(state_->process);
    // The scope ends with this block, so the host below does not act for the regsvr32 process.
    if (asiohost::regsvr32(asiohost::kModuleVirtualPath) != 0) report.error = "registration failed";
  }
  // The panel's path is installed whether or not the registration succeeded.
  asiohost::install_panel_path(machine.kernel());
  // The launch count before the driver is asked, so only launches caused by this call are
  // reported.
  const size_t launches = environment.launches().size();
  if (report.error.empty()) {
    kern::ProcessScope acting(host);
    const std::vector<asiohost::ListedDriver> drivers = asiohost::list_drivers();
    // Only the first listed driver is tried.
    IASIO* driver = drivers.empty() ? nullptr : asiohost::create_listed(drivers.front());
    if (driver == nullptr) {
      report.error = "no listed driver could be created";
    } else {
      if (driver->init(nullptr) != ASIOTrue) report.error = "init failed";
      // controlPanel is called even when init failed, and its failure replaces init's message.
      if (driver->controlPanel() != ASE_OK) report.error = "controlPanel failed";
      driver->Release();
    }
  }
  // The machine settles before the host process is destroyed and before the launches are read.
  machine.settle();
  machine.kernel().destroy_process(host);
  const auto recorded = environment.launches();
  // Only the first launch recorded after the count is reported.
  if (recorded.size() > launches) {
    report.launched = true;
    report.program = recorded[launches].file;
    report.arguments = recorded[launches].parameters;
  } else if (report.error.empty()) {
    report.error = "no launch was recorded";
  }
  kern::ProcessScope acting(state_->process);
  // Unregistered whether or not registration succeeded; the result is not checked.
  asiohost::regsvr32(asiohost::kModuleVirtualPath, true);
  return report;
}

}  // namespace kovasim
