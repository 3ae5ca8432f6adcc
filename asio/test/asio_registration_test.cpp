// The driver registers and unregisters itself where hosts look for drivers, and starts the
// control panel the installation recorded. The module is loaded as regsvr32 and hosts load it,
// through the machine's loader at its virtual path, on a simulated machine with the real bus
// driver; launches and message boxes are recorded by the platform, nothing starts.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asiohost/AsioHost.h"
#include "asiohost/Installation.h"
#include "kernel/emu/Pnp.h"
#include "kernel/emu/Registry.h"
#include "kova/interface.h"
#include "orvane/OrvaneFirewire.h"
#include "sim/Machine.h"
#include "win32/emu/Environment.h"
#include "win32/windows.h"

namespace {

using asiohost::kModuleVirtualPath;
using asiohost::kPanelVirtualPath;

// Root of every snapshot; the walk goes down from here, so the whole machine hive is compared, not
// just the driver's keys.
const std::u16string kMachine = u"\\Registry\\Machine";
const std::u16string kClassKey =
    u"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\{2967943C-0E6A-403E-BE72-64D703D5CCB3}";
const std::u16string kDriverKey = u"\\Registry\\Machine\\SOFTWARE\\ASIO\\OrvaneFirewire";
const std::u16string kAsioKey = u"\\Registry\\Machine\\SOFTWARE\\ASIO";
const std::u16string kDeviceClass =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\"
    u"{2967943C-0E6A-403E-BE72-64D703D5CCB3}";
// Prefix of the message box text when registration fails; the tests append the code and a closing
// parenthesis, e.g. "-101)".
const std::string kRegisterFailed = "Register OrvaneFirewireAsio.dll Server failed ! (";

// Copies each UTF-16 code unit into one char, and back in wide; only ASCII text comes through
// unchanged, which holds for every path and name used here.
std::string narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }
std::u16string wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Every value of the machine hive: "key|value" -> data, strings as text.
using Snapshot = std::map<std::string, std::string>;
// Walks the key tree depth first and records each value as "path|name". String values are stored
// as their text and any other type as its raw bytes. A default value has the empty name, so it
// lands on "path|".
void snapshot_into(kern::Registry& r, const std::u16string& path, Snapshot* out) {
  for (const std::u16string& name : r.value_names(path)) {
    // The name was just returned by value_names, so the lookup is dereferenced without a check.
    const kern::RegistryValue value = *r.value(path, name);
    std::string data;
    if (const auto text = r.string(path, name))
      data = narrow(*text);
    else
      data = std::string(value.data.begin(), value.data.end());
    (*out)[narrow(path) + "|" + narrow(name)] = data;
  }
  // A key with no values would otherwise leave no trace. For example, the ASIO key holding only
  // the OrvaneFirewire subkey yields "...\ASIO|" -> "(key)", so creating or deleting an empty key
  // still shows in a comparison.
  if (r.value_names(path).empty()) (*out)[narrow(path) + "|"] = "(key)";
  for (const std::u16string& sub : r.subkey_names(path)) snapshot_into(r, path + u"\\" + sub, out);
}

// Each test runs on its own simulated machine: the bus driver is installed, the module is loaded,
// and calls act inside the regsvr32 process. Teardown then checks the machine for leaks.
class AsioRegistrationTest : public ::testing::Test {
 protected:
  AsioRegistrationTest() : machine(options()) {
    // kHardwareId is a char array; sizeof minus one drops its terminator, and each char is widened
    // into one UTF-16 unit.
    const std::u16string id(orvane::kHardwareId,
                            orvane::kHardwareId + sizeof(orvane::kHardwareId) - 1);
    EXPECT_EQ(
        machine.kernel().pnp().install_driver(kova::kServiceName, OrvaneFirewireDriverEntry, {id}),
        STATUS_SUCCESS);
    // Lets the installed driver and the device settle before the module is loaded and any test
    // talks to the bus.
    machine.settle();
    module = std::make_unique<asiohost::Module>(ORVANE_ASIO_MODULE);
    // From here on, calls act as the regsvr32 process; the elevation tests change that process's
    // rights by its id.
    acting.emplace(process);
  }
  // Unwinds in reverse: the module goes first, then the process scope, then the process itself.
  // Only after that does shutdown report what is still held, so anything a test or the driver left
  // open fails the test.
  ~AsioRegistrationTest() override {
    module.reset();
    acting.reset();
    machine.kernel().destroy_process(process);
    const auto leaks = machine.shutdown();
    EXPECT_TRUE(leaks.empty()) << sim::describe(leaks);
  }
  static sim::MachineOptions options() {
    sim::MachineOptions o;
    // One "tamberlo" device is attached, so the bus driver has hardware to start on.
    o.devices = {"tamberlo"};
    return o;
  }

  kern::Registry& registry() { return machine.kernel().registry(); }
  win32::Environment& environment() { return win32::Environment::of(machine.kernel()); }
  Snapshot snapshot() {
    Snapshot s;
    snapshot_into(registry(), kMachine, &s);
    return s;
  }
  // What changed from `before` to now: added or changed entries, and entries gone.
  static Snapshot added(const Snapshot& before, const Snapshot& after) {
    Snapshot out;
    for (const auto& [k, v] : after)
      if (!before.contains(k) || before.at(k) != v) out[k] = v;
    return out;
  }
  static std::vector<std::string> removed(const Snapshot& before, const Snapshot& after) {
    std::vector<std::string> out;
    for (const auto& [k, v] : before)
      if (!after.contains(k)) out.push_back(k);
    return out;
  }
  // Checks every box for the driver's caption, no owner and a plain OK button while collecting the
  // texts. The list is never cleared, so later calls also return earlier boxes.
  std::vector<std::string> message_texts() {
    std::vector<std::string> out;
    for (const win32::MessageBoxCall& box : environment().message_boxes()) {
      EXPECT_EQ(box.caption, "ASIO Orvane Firewire");
      EXPECT_EQ(box.owner, 0u);
      EXPECT_EQ(box.type, MB_OK);
      out.push_back(box.text);
    }
    return out;
  }
  // Registers the loaded module at its virtual path so regsvr32 and hosts can load it by that
  // path.
  void loadable() { asiohost::make_loadable(machine.kernel(), *module); }

  sim::Machine machine;
  // Initialized after machine because members are constructed in declaration order; moving this
  // above machine would use it before it exists.
  kern::Process& process = machine.create_process("regsvr32");
  std::optional<kern::ProcessScope> acting;
  std::unique_ptr<asiohost::Module> module;
};

const std::string kClassPath = narrow(kClassKey);
const std::string kDriverPath = narrow(kDriverKey);

TEST_F(AsioRegistrationTest, RegistrationWritesExactlyTheEntriesHostsLookFor) {
  loadable();
  const Snapshot before = snapshot();
  // Zero is regsvr32's success result; the failure cases return -1.
  ASSERT_EQ(asiohost::regsvr32(kModuleVirtualPath), 0);
  const Snapshot written = added(before, snapshot());
  // The server path is compared in lowercase. The ASIO key appears as "(key)" because it did not
  // exist before and holds only the driver's subkey.
  const Snapshot expected = {
      {kClassPath + "|", "ASIO Orvane Firewire"},
      {kClassPath + "\\InprocServer32|", "c:\\program files\\orvane\\orvanefirewireasio.dll"},
      {kClassPath + "\\InprocServer32|ThreadingModel", "Apartment"},
      {kDriverPath + "|CLSID", "{2967943C-0E6A-403E-BE72-64D703D5CCB3}"},
      {kDriverPath + "|Description", "ASIO Orvane Firewire"},
      {narrow(kAsioKey) + "|", "(key)"},
  };
  EXPECT_EQ(written, expected);
  // Registration must delete nothing, not even unrelated entries elsewhere in the hive.
  EXPECT_TRUE(removed(before, snapshot()).empty());
  EXPECT_TRUE(environment().message_boxes().empty());

  // A second registration changes nothing.
  const Snapshot once = snapshot();
  ASSERT_EQ(asiohost::regsvr32(kModuleVirtualPath), 0);
  // Registering again over identical entries must leave the snapshot byte for byte the same.
  EXPECT_EQ(snapshot(), once);
}

TEST_F(AsioRegistrationTest, RegistrationFromTheSamePathKeepsTheClassKeyAndTheInstallersPath) {
  loadable();
  ASSERT_EQ(asiohost::regsvr32(kModuleVirtualPath), 0);
  // The marker survives only if the class key is updated in place rather than deleted and rebuilt.
  registry().set_string(kClassKey, u"Marker", u"kept");
  registry().set_string(kDriverKey, u"Description", u"stale");
  // Records the panel path the way the installer does; re-registration must not drop this value,
  // while it does rewrite the stale description.
  asiohost::install_panel_path(machine.kernel());
  ASSERT_EQ(asiohost::regsvr32(kModuleVirtualPath), 0);
  EXPECT_EQ(registry().string(kClassKey, u"Marker"), u"kept");
  EXPECT_EQ(registry().string(kDriverKey, u"Description"), u"ASIO Orvane Firewire");
  EXPECT_EQ(registry().string(kDriverKey, u"Control Panel Binary Path"), wide(kPanelVirtualPath));
}

TEST_F(AsioRegistrationTest, RegistrationFromAnotherPathReplacesTheWholeClassTree) {
  loadable();
  const std::u16string server = kClassKey + u"\\InprocServer32";
  // Sets up a class tree whose server points at another file, with extra subkeys two levels deep;
  // registering from a new path must discard all of it.
  registry().set_string(kClassKey, u"", u"old");
  registry().set_string(server, u"", u"D:\\Old\\OrvaneFirewireAsio.dll");
  registry().set_string(kClassKey + u"\\ProgID", u"", u"old");
  registry().set_string(kClassKey + u"\\Deeper\\Still", u"Value", u"old");
  ASSERT_EQ(asiohost::regsvr32(kModuleVirtualPath), 0);
  // Only InprocServer32 remains, so ProgID and Deeper\Still went with the old tree.
  EXPECT_EQ(registry().subkey_names(kClassKey), std::vector<std::u16string>{u"InprocServer32"});
  EXPECT_EQ(registry().string(kClassKey, u""), u"ASIO Orvane Firewire");
  EXPECT_EQ(registry().string(server, u""), u"c:\\program files\\orvane\\orvanefirewireasio.dll");
  // The default value is the only one left on the class key.
  EXPECT_EQ(registry().value_names(kClassKey).size(), 1u);
}

TEST_F(AsioRegistrationTest, UnregistrationRemovesBothTreesAndNothingElse) {
  loadable();
  // The class is also the bus driver's interface class: its interface keys are no driver entry.
  registry().set_string(kDeviceClass + u"\\##?#Root#OrvaneFirewire#0000", u"Marker", u"kept");
  const Snapshot before = snapshot();
  ASSERT_EQ(asiohost::regsvr32(kModuleVirtualPath), 0);
  asiohost::install_panel_path(machine.kernel());
  ASSERT_EQ(asiohost::regsvr32(kModuleVirtualPath, true), 0);
  EXPECT_FALSE(registry().key_exists(kClassKey));
  EXPECT_FALSE(registry().key_exists(kDriverKey));
  Snapshot after = snapshot();
  // Before registration there was no ASIO key. Afterwards it stays behind empty and shows as
  // "(key)", so that entry is dropped before comparing.
  after.erase(narrow(kAsioKey) + "|");  // the ASIO key itself stays, as other drivers live there
  EXPECT_EQ(after, before);

  // Without the ASIO key: the class tree goes, and that is success.
  registry().delete_key(kAsioKey);
  ASSERT_EQ(asiohost::regsvr32(kModuleVirtualPath), 0);
  registry().delete_key(kAsioKey);
  EXPECT_EQ(asiohost::regsvr32(kModuleVirtualPath, true), 0);
  EXPECT_FALSE(registry().key_exists(kClassKey));
  EXPECT_FALSE(registry().key_exists(kAsioKey));
  EXPECT_TRUE(environment().message_boxes().empty());
}

TEST_F(AsioRegistrationTest, FailuresShowTheirCodeAndReturnMinusOne) {
  // Loaded under another name: the driver does not know its own file.
  environment().add_module({"Renamed.dll",
                            {{"DllRegisterServer",
                              reinterpret_cast<FARPROC>(module->symbol("DllRegisterServer"))},
                             {"DllUnregisterServer",
                              reinterpret_cast<FARPROC>(module->symbol("DllUnregisterServer"))}},
                            {},
                            {},
                            "C:\\Program Files\\Orvane\\Renamed.dll",
                            false});
  const Snapshot before = snapshot();
  // Both calls fail with -101 under the foreign file name, and the unchanged snapshot shows that
  // nothing was written.
  EXPECT_EQ(asiohost::regsvr32("C:\\Program Files\\Orvane\\Renamed.dll"), -1);
  EXPECT_EQ(asiohost::regsvr32("C:\\Program Files\\Orvane\\Renamed.dll", true), -1);
  EXPECT_EQ(message_texts(), (std::vector<std::string>{kRegisterFailed + "-101)",
                                                       "Unregister Server failed ! (-101)"}));
  EXPECT_EQ(snapshot(), before);

  // Not elevated: nothing can be written, and the user is told.
  loadable();
  // With the process no longer elevated, registration fails with -105.
  environment().set_elevated(process.id(), false);
  EXPECT_EQ(asiohost::regsvr32(kModuleVirtualPath), -1);
  // back() because the two -101 boxes from above are still in the list.
  EXPECT_EQ(message_texts().back(), kRegisterFailed + "-105)");
  EXPECT_EQ(snapshot(), before);
}

// ---- the control panel ---------------------------------------------------------------------

class ControlPanelTest : public AsioRegistrationTest {
 protected:
  // Every panel test starts from a completed registration, with no panel path recorded unless the
  // test installs one.
  void SetUp() override {
    loadable();
    ASSERT_EQ(asiohost::regsvr32(kModuleVirtualPath), 0);
  }
  // A host's instance, found as hosts find it.
  IASIO* listed_driver() {
    const std::vector<asiohost::ListedDriver> drivers = asiohost::list_drivers();
    EXPECT_EQ(drivers.size(), 1u);
    // Returns null on a wrong count so callers stop at their own ASSERT_NE instead of indexing an
    // empty list.
    if (drivers.size() != 1) return nullptr;
    EXPECT_EQ(drivers[0].name, "OrvaneFirewire");
    EXPECT_EQ(drivers[0].path, "c:\\program files\\orvane\\orvanefirewireasio.dll");
    return asiohost::create_listed(drivers[0]);
  }
  // controlPanel on a new instance; its result.
  ASIOError panel() {
    IASIO* driver = module->create();
    // A failed creation maps to ASE_NotPresent, so the caller's ASE_OK check fails instead of
    // crashing.
    if (driver == nullptr) return ASE_NotPresent;
    const ASIOError result = driver->controlPanel();
    driver->Release();
    return result;
  }
  // The one launch expected: owned by the foreground window, empty verb, the panel path, no
  // arguments or directory, shown normally.
  const win32::ShellLaunch kLaunch{win32::Environment::kForegroundWindow, "", kPanelVirtualPath,
                                   "", "", SW_SHOWNORMAL};
};

TEST_F(ControlPanelTest, AHostFindsTheDriverInitsItAndTheRecordedPanelStarts) {
  asiohost::install_panel_path(machine.kernel());
  IASIO* driver = listed_driver();
  ASSERT_NE(driver, nullptr);
  ASSERT_EQ(driver->init(nullptr), ASIOTrue);
  EXPECT_EQ(driver->controlPanel(), ASE_OK);
  driver->Release();
  // The launch is only checked after the machine settles.
  machine.settle();
  EXPECT_EQ(environment().launches(), std::vector<win32::ShellLaunch>{kLaunch});
}

TEST_F(ControlPanelTest, WithoutARecordedPathNothingStartsAndNoKeyIsMade) {
  const struct {
    const char* what;
    bool key;
  } cases[] = {{"no value", true}, {"no key", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.key) registry().delete_key(kDriverKey);
    const Snapshot before = snapshot();
    (void)environment().take_debug_output();
    EXPECT_EQ(panel(), ASE_OK);
    EXPECT_TRUE(environment().launches().empty());
    // The unchanged snapshot shows controlPanel created no key or value while looking for the
    // path.
    EXPECT_EQ(snapshot(), before);
    EXPECT_NE(environment().take_debug_output().find("no control panel"), std::string::npos);
  }
}

TEST_F(ControlPanelTest, AStandardUserStartsThePanelToo) {
  asiohost::install_panel_path(machine.kernel());
  environment().set_elevated(process.id(), false);
  EXPECT_EQ(panel(), ASE_OK);
  EXPECT_EQ(environment().launches(), std::vector<win32::ShellLaunch>{kLaunch});
}

TEST_F(ControlPanelTest, AFullLengthPathWithoutTerminatorIsReadWithinItsBuffer) {
  // 260 characters stored without a terminator: exactly what the buffer holds.
  const std::string path = "C:\\" + std::string(253, 'p') + ".exe";
  ASSERT_EQ(path.size(), 260u);
  const std::u16string text = wide(path);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  registry().set_value(kDriverKey, u"Control Panel Binary Path", REG_SZ,
                       std::vector<uint8_t>(bytes, bytes + text.size() * 2));
  EXPECT_EQ(panel(), ASE_OK);
  ASSERT_EQ(environment().launches().size(), 1u);
  // The file matches exactly, with no trailing bytes read past the stored value.
  EXPECT_EQ(environment().launches()[0].file, path);

  // A value of another type is no path.
  registry().set_dword(kDriverKey, u"Control Panel Binary Path", 7);
  EXPECT_EQ(panel(), ASE_OK);
  // The count stays at one: a DWORD value starts nothing.
  EXPECT_EQ(environment().launches().size(), 1u);
}

TEST_F(ControlPanelTest, OnA64BitSystemRedirectionIsOffOnlyAroundTheLaunch) {
  asiohost::install_panel_path(machine.kernel());
  std::vector<std::string> order;
  // On a 32-bit system the hook only records that a launch happened.
  environment().set_launch_hook([&](const win32::ShellLaunch&) { order.push_back("launch"); });
  // Re-reads the recorded calls on every use, so inside the hook it shows the state at the moment
  // of launch.
  const auto redirections = [&] {
    std::vector<std::string> out;
    for (const win32::Call& call : environment().calls())
      if (call.function == "Wow64EnableWow64FsRedirection") out.push_back(call.argument);
    return out;
  };
  EXPECT_EQ(panel(), ASE_OK);
  EXPECT_TRUE(redirections().empty()) << "a 32-bit system has no such switch";

  environment().set_wow64(true);
  environment().clear_calls();
  environment().set_launch_hook([&](const win32::ShellLaunch&) {
    order.push_back("launch with redirection " +
                    (redirections().empty() ? std::string("on") : redirections().back()));
  });
  EXPECT_EQ(panel(), ASE_OK);
  // Redirection is turned off before the launch and turned back on afterwards, and the hook
  // confirms it was off while the panel launched.
  EXPECT_EQ(redirections(), (std::vector<std::string>{"FALSE", "TRUE"}));
  EXPECT_EQ(order, (std::vector<std::string>{"launch", "launch with redirection FALSE"}));
}

}  // namespace
