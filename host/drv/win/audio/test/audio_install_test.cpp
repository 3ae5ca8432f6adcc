// How the audio child gets installed: before Vista the bus driver writes the child's enumeration
// entry and a MEDIA class driver key itself, and the PnP manager, waiting for installations as the
// new-hardware wizard does, starts the audio driver from them; on Vista setup does it. Every
// child's instance path carries the prefix the bus driver gives its parent's instances. The real
// bus and audio drivers on a simulated machine with the registry of the emulated kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/OrvaneFirewireAudio.h"
#include "kernel/emu/Io.h"
#include "kernel/emu/Kernel.h"
#include "kernel/emu/Pnp.h"
#include "kernel/emu/Registry.h"
#include "kova/interface.h"
#include "orvane/OrvaneFirewire.h"
#include "sim/KovaModel.h"
#include "sim/Machine.h"

// Each test names only the boot settings it changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvane::audio_test {
namespace {

// WDM versions the emulated kernel reports; BootSetup defaults to kXp, and only the Vista test
// passes kVista, where setup rather than the bus driver installs the child.
constexpr uint16_t kXp = 0x0120;
constexpr uint16_t kVista = 0x0600;
// kEnum ends in a backslash so that a PnP instance path can be appended directly; keys_with_prefix
// strips it, because it appends "\\" plus each subkey name itself.
const std::u16string kEnum = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";
const std::u16string kClass = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\";
const std::u16string kMedia = u"{4D36E96C-E325-11CE-BFC1-08002BE10318}";
// The audio child's device id: nodes_of filters on it, and the tests expect it as the instance's
// HardwareID and the class key's MatchingDeviceId.
const std::u16string kAudioDevice = u"OrvaneFirewire\\Audio&Adapter01";

// Both convert one code unit at a time with no encoding, which suits only the ASCII text these
// tests pass.
std::u16string wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }
std::string narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// Builds the REG_MULTI_SZ bytes of a one-string list: the text, its terminator and the empty
// string that ends the list, as UTF-16. For "AB" that is four code units, eight bytes.
std::vector<uint8_t> multi_sz(std::u16string_view text) {
  std::u16string joined(text);
  joined.append(2, u'\0');
  const auto* p = reinterpret_cast<const uint8_t*>(joined.data());
  return std::vector<uint8_t>(p, p + joined.size() * sizeof(char16_t));
}

// Takes the list by value and returns it sorted, so name lists compare equal whatever order the
// registry yields them in.
std::vector<std::u16string> sorted(std::vector<std::u16string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// A class driver for the MIDI children that must never be asked to attach.
int g_midi_add_device_calls = 0;
// Fails any attach, so a MIDI child could not start here even if the PnP manager asked; the
// counter is what shows whether it was asked.
NTSTATUS midi_add_device(PDRIVER_OBJECT, PDEVICE_OBJECT) {
  ++g_midi_add_device_calls;
  return STATUS_UNSUCCESSFUL;
}
// Sets only AddDevice, which is all the PnP manager needs to offer this stub the MIDI children's
// hardware ids.
NTSTATUS midi_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->DriverExtension->AddDevice = midi_add_device;
  return STATUS_SUCCESS;
}

// The defaults boot XP with one tamberlo, no registry file and a PnP manager that waits for
// installations; each test's designated initializer names only what it changes.
struct BootSetup {
  uint16_t wdm_version = kXp;
  std::vector<std::string> devices = {"tamberlo"};
  std::string registry_file;
  bool wait_for_installation = true;
  std::function<void(kern::Registry&)> before_boot;  // runs before the drivers are installed
};

class AudioInstallTest : public ::testing::Test {
 protected:
  std::optional<sim::Machine> machine;

  // Order matters: the hook runs before any driver is installed, so keys it plants or failures it
  // arms are in place when the bus driver first writes the registry. The three drivers are then
  // installed, bus driver first, and settle lets enumeration and child installation run to the
  // end.
  void boot(const BootSetup& setup) {
    sim::MachineOptions options;
    options.devices = setup.devices;
    options.wdm_version = setup.wdm_version;
    options.registry_file = setup.registry_file;
    machine.emplace(options);
    kern::PnpManager& pnp = machine->kernel().pnp();
    pnp.set_new_devices_wait_for_installation(setup.wait_for_installation);
    if (setup.before_boot) setup.before_boot(registry());
    const std::u16string hardware_id(kHardwareId, kHardwareId + sizeof(kHardwareId) - 1);
    ASSERT_EQ(pnp.install_driver(kova::kServiceName, OrvaneFirewireDriverEntry, {hardware_id}),
              STATUS_SUCCESS);
    kern::DriverInstallOptions media;
    media.class_guid = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    // The audio driver is installed under the MEDIA class, the same class the instance's ClassGUID
    // is expected to name, matching the child's compatible id.
    ASSERT_EQ(pnp.install_driver("OrvaneFirewireAudio", audio::OrvaneFirewireAudioDriverEntry,
                                 {u"OrvaneFirewire\\CompatibleAudio"}, media),
              STATUS_SUCCESS);
    ASSERT_EQ(pnp.install_driver("MidiStub", midi_entry,
                                 {u"OrvaneFirewire\\MidiIn", u"OrvaneFirewire\\MidiOut"}),
              STATUS_SUCCESS);
    settle();
  }
  // Twenty rounds of 100 ms give two seconds of simulated time for delayed work; the last settle
  // runs whatever the final interval queued.
  void settle() {
    for (int i = 0; i < 20; ++i) {
      machine->settle();
      machine->run_for(std::chrono::milliseconds(100));
    }
    machine->settle();
  }
  // Any pool still allocated at shutdown fails the test, with its tag and size; resetting the
  // machine lets boot be called again, as the restart test does.
  void shutdown() {
    for (const kern::PoolLeak& leak : machine->shutdown())
      ADD_FAILURE() << "pool leak: tag '" << leak.tag << "', " << leak.bytes << " bytes";
    machine.reset();
  }
  // Skipped when a test already shut the machine down itself.
  void TearDown() override {
    if (machine) shutdown();
  }

  kern::Registry& registry() { return machine->kernel().registry(); }
  std::vector<kern::DeviceNodeInfo> nodes_of(std::u16string_view device_id) {
    std::vector<kern::DeviceNodeInfo> out;
    for (const kern::DeviceNodeInfo& node : machine->kernel().pnp().nodes())
      if (node.device_id == device_id) out.push_back(node);
    return out;
  }
  // The instance key the bus driver computes for the audio child of the device.
  std::u16string audio_instance_key(const sim::KovaDevice& device) {
    // "KovaParentPrefix&A" is 18 characters, plus 16 hex digits and the terminator makes 35,
    // within the 40-byte buffer. The digits are lowercase here, unlike the uppercase parent
    // instance names built by the prefix tests.
    char id[40];
    std::snprintf(id, sizeof id, "KovaParentPrefix&A%016llx",
                  static_cast<unsigned long long>(device.guid()));
    return kEnum + kAudioDevice + u"\\" + wide(id);
  }
  std::u16string media_key(const char* number) { return kClass + kMedia + u"\\" + wide(number); }
  // MEDIA class keys 0000-0003 as other devices' installations left them; 0002 is one without
  // "DriverDesc" (an installation under way, or one that failed).
  static void other_media_devices(kern::Registry& r) {
    // All four numbers exist as keys, so the first free number is 0004, even though 0002 lacks
    // DriverDesc; the test checks that 0002 keeps only its Owner value.
    for (const char* n : {"0000", "0001", "0002", "0003"}) {
      const std::u16string key = kClass + kMedia + u"\\" + wide(n);
      r.set_string(key, u"Owner", u"another device");
      if (std::string(n) != "0002") r.set_string(key, u"DriverDesc", u"Other audio");
    }
  }
};

TEST_F(AudioInstallTest, OnXpTheAudioChildInstallsFromTheEntriesItsBusDriverWrote) {
  boot({.before_boot = other_media_devices});
  const sim::KovaDevice& device = *machine->devices().front();
  const std::u16string instance = audio_instance_key(device);

  // The PnP manager took the path the driver wrote and started the audio driver there.
  const std::vector<kern::DeviceNodeInfo> audio = nodes_of(kAudioDevice);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(kEnum + audio[0].instance_path, instance);
  EXPECT_EQ(audio[0].driver, "OrvaneFirewireAudio");
  EXPECT_EQ(audio[0].state, kern::PnpState::Started);
  // MIDI children have no entries: the wizard would have to install them.
  for (const kern::DeviceNodeInfo& midi : nodes_of(u"OrvaneFirewire\\MidiIn")) {
    EXPECT_EQ(midi.driver, "");
    EXPECT_EQ(midi.state, kern::PnpState::Added);
  }
  EXPECT_FALSE(nodes_of(u"OrvaneFirewire\\MidiIn").empty());
  EXPECT_EQ(g_midi_add_device_calls, 0);

  // The instance key.
  kern::Registry& r = registry();
  // Both sides are sorted so the check is that exactly these eleven values exist, no more and no
  // fewer, in any order.
  EXPECT_EQ(sorted(r.value_names(instance)),
            sorted({u"DeviceDesc", u"LocationInformation", u"Capabilities", u"HardwareID",
                    u"CompatibleIDs", u"ClassGUID", u"Class", u"Service", u"ConfigFlags",
                    u"Driver", u"Mfg"}));
  EXPECT_EQ(r.string(instance, u"DeviceDesc"), u"Orvane Firewire Audio");
  EXPECT_EQ(r.string(instance, u"LocationInformation"), u"Adapter01");
  EXPECT_EQ(r.dword(instance, u"Capabilities"), 0xA4u);
  EXPECT_EQ(r.value(instance, u"HardwareID")->type, REG_MULTI_SZ);
  EXPECT_EQ(r.value(instance, u"HardwareID")->data, multi_sz(kAudioDevice));
  EXPECT_EQ(r.value(instance, u"CompatibleIDs")->data, multi_sz(u"OrvaneFirewire\\CompatibleAudio"));
  EXPECT_EQ(r.string(instance, u"ClassGUID"), kMedia);
  EXPECT_EQ(r.string(instance, u"Class"), u"MEDIA");
  EXPECT_EQ(r.string(instance, u"Service"), u"OrvaneFirewireAudio");
  EXPECT_EQ(r.dword(instance, u"ConfigFlags"), 0u);
  EXPECT_EQ(r.string(instance + u"\\Control", u"ActiveService"), u"OrvaneFirewireAudio");
  EXPECT_TRUE(r.key_exists(instance + u"\\LogConf"));
  EXPECT_TRUE(r.value_names(instance + u"\\LogConf").empty());
  // The first number whose key did not exist: 0002, without "DriverDesc", is another device's.
  EXPECT_EQ(r.string(instance, u"Driver"), kMedia + u"\\0004");
  EXPECT_EQ(r.value_names(media_key("0002")), std::vector<std::u16string>{u"Owner"});

  // The class key, with the package values of the parent's own driver key.
  const std::u16string media = media_key("0004");
  // The buffer size is passed in bytes, as IoGetDeviceProperty takes it; the call runs inside a
  // ThreadScope of the emulated kernel.
  WCHAR parent_driver[64] = {};
  ULONG length = 0;
  {
    kern::ThreadScope scope(machine->kernel(), "probe");
    PDEVICE_OBJECT parent_pdo = audio[0].parent_pdo;
    ASSERT_EQ(IoGetDeviceProperty(parent_pdo, DevicePropertyDriverKeyName, sizeof parent_driver,
                                  parent_driver, &length),
              STATUS_SUCCESS);
  }
  // The parent's driver key under Class; each package value must be copied with both its data and
  // its registry type unchanged.
  const std::u16string parent = kClass + parent_driver;
  for (const char16_t* copied :
       {u"InfPath", u"ProviderName", u"DriverDateData", u"DriverDate", u"DriverVersion"}) {
    SCOPED_TRACE(narrow(copied));
    ASSERT_TRUE(r.value(parent, copied));
    EXPECT_EQ(r.value(media, copied)->data, r.value(parent, copied)->data);
    EXPECT_EQ(r.value(media, copied)->type, r.value(parent, copied)->type);
  }
  EXPECT_EQ(r.string(instance, u"Mfg"), r.string(parent, u"ProviderName"));
  const struct {
    const char16_t* name;
    const char16_t* text;
  } strings[] = {{u"AssociatedFilters", u"wdmaud,swmidi,redbook"},
                 {u"Driver", u"OrvaneFirewireAudio.sys"},
                 {u"NTMPDriver", u"OrvaneFirewireAudio.sys,sbemul.sys"},
                 {u"InfSection", u"OrvaneFirewireAudio"},
                 {u"CLSID", u"{17CCA71B-ECD7-11D0-B908-00A0C9223196}"},
                 {u"InfSectionExt", u".NT"},
                 {u"MatchingDeviceId", kAudioDevice.c_str()},
                 {u"DriverDesc", u"Orvane Firewire Audio"}};
  for (const auto& s : strings) EXPECT_EQ(r.string(media, s.name), s.text) << narrow(s.name);
  EXPECT_EQ(r.dword(media, u"SetupPreferredAudioDevicesCount"), 0u);
  // Eight strings, SetupPreferredAudioDevicesCount and the five copied package values make the 14
  // names, so any extra value fails here.
  EXPECT_EQ(r.value_names(media).size(), 14u);
  EXPECT_EQ(r.string(media + u"\\Drivers", u"SubClasses"), u"wave,midi,mixer");
  EXPECT_EQ(sorted(r.subkey_names(media + u"\\Drivers")), sorted({u"midi", u"mixer", u"wave"}));
  for (const char16_t* sub : {u"mixer", u"midi", u"wave"}) {
    const std::u16string wdmaud = media + u"\\Drivers\\" + sub + u"\\wdmaud.drv";
    EXPECT_EQ(r.string(wdmaud, u"Driver"), u"wdmaud.drv");
    EXPECT_EQ(r.string(wdmaud, u"Description"), u"Orvane Firewire");
  }
}

TEST_F(AudioInstallTest, TheSameMasterAfterARestartKeepsItsEntriesAndNumber) {
  // The process id in the file name keeps parallel test processes from sharing one registry file;
  // it is removed before the first boot and after the last.
  const std::string file =
      (std::filesystem::temp_directory_path() / ("audio_install_" + std::to_string(::getpid()) + ".reg"))
          .string();
  std::filesystem::remove(file);
  boot({.registry_file = file});
  const std::u16string instance = audio_instance_key(*machine->devices().front());
  kern::Registry& first = registry();
  // With no other MEDIA keys present, the first boot takes number 0000.
  ASSERT_EQ(first.string(instance, u"Driver"), kMedia + u"\\0000");
  // A marker the driver would lose if it rewrote the key.
  first.set_string(media_key("0000"), u"Marker", u"kept");
  first.set_string(instance, u"Marker", u"kept");
  shutdown();

  // The second boot loads the same file, so the driver must find the child already installed, keep
  // both markers and not create 0001.
  boot({.registry_file = file});
  kern::Registry& second = registry();
  EXPECT_EQ(second.string(instance, u"Driver"), kMedia + u"\\0000");
  EXPECT_EQ(second.string(media_key("0000"), u"Marker"), u"kept");
  EXPECT_EQ(second.string(instance, u"Marker"), u"kept");
  EXPECT_FALSE(second.key_exists(media_key("0001")));
  const std::vector<kern::DeviceNodeInfo> audio = nodes_of(kAudioDevice);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].state, kern::PnpState::Started);
  shutdown();
  std::filesystem::remove(file);
}

TEST_F(AudioInstallTest, AClassKeyThatCannotBeCreatedIsWrittenWholeByTheNextPass) {
  boot({.before_boot = [](kern::Registry& r) {
    // The first creation of key 0000 fails with STATUS_INSUFFICIENT_RESOURCES; the replug below
    // expects 0000 to be created on the next attempt.
    r.fail_key_creations(u"0000", STATUS_INSUFFICIENT_RESOURCES, 1);
  }});
  // The first pass failed: no child, no class key, and the instance key names none.
  sim::KovaDevice& device = *machine->devices().front();
  const std::u16string instance = audio_instance_key(device);
  kern::Registry& r = registry();
  EXPECT_TRUE(nodes_of(kAudioDevice).empty());
  EXPECT_FALSE(r.value(instance, u"Driver"));
  EXPECT_FALSE(r.key_exists(media_key("0000")));
  // The next pass (the device comes again) writes everything.
  machine->unplug(device);
  settle();
  ASSERT_TRUE(machine->replug(device));
  settle();
  EXPECT_EQ(r.string(instance, u"Driver"), kMedia + u"\\0000");
  EXPECT_EQ(r.string(media_key("0000"), u"DriverDesc"), u"Orvane Firewire Audio");
  EXPECT_EQ(r.string(media_key("0000") + u"\\Drivers\\wave\\wdmaud.drv", u"Driver"),
            u"wdmaud.drv");
  EXPECT_FALSE(r.key_exists(media_key("0001")));
  const std::vector<kern::DeviceNodeInfo> audio = nodes_of(kAudioDevice);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].state, kern::PnpState::Started);
}

TEST_F(AudioInstallTest, AHalfWrittenClassKeyIsNoInstallation) {
  // A value of the class key cannot be written once: the class key made for the child goes again,
  // and the next pass does not take the child as installed.
  boot({.before_boot = [](kern::Registry& r) {
    // One write of SubClasses fails, partway through filling the class key, which the test then
    // expects to be gone.
    r.fail_value_writes(u"SubClasses", STATUS_INSUFFICIENT_RESOURCES, 1);
  }});
  sim::KovaDevice& device = *machine->devices().front();
  const std::u16string instance = audio_instance_key(device);
  kern::Registry& r = registry();
  EXPECT_TRUE(nodes_of(kAudioDevice).empty());
  EXPECT_FALSE(r.value(instance, u"Driver"));
  // No subkey at all under the MEDIA class: the half-written 0000 was deleted rather than left for
  // the next pass to count as installed.
  EXPECT_TRUE(r.subkey_names(kClass + kMedia).empty());

  machine->unplug(device);
  settle();
  ASSERT_TRUE(machine->replug(device));
  settle();
  EXPECT_EQ(r.string(instance, u"Driver"), kMedia + u"\\0000");
  EXPECT_EQ(r.string(media_key("0000") + u"\\Drivers", u"SubClasses"), u"wave,midi,mixer");
  EXPECT_EQ(r.string(media_key("0000"), u"DriverDesc"), u"Orvane Firewire Audio");
  ASSERT_EQ(nodes_of(kAudioDevice).size(), 1u);
  EXPECT_EQ(nodes_of(kAudioDevice)[0].state, kern::PnpState::Started);
}

TEST_F(AudioInstallTest, OnVistaSetupInstallsTheChildAndTheDriverWritesOnlyThePrefix) {
  // With the PnP manager not waiting for installations and a Vista kernel, the child's entries
  // come from setup, not from the bus driver.
  boot({.wdm_version = kVista, .wait_for_installation = false});
  const sim::KovaDevice& device = *machine->devices().front();
  const std::u16string instance = audio_instance_key(device);
  kern::Registry& r = registry();
  const std::vector<kern::DeviceNodeInfo> audio = nodes_of(kAudioDevice);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(kEnum + audio[0].instance_path, instance);  // the prefix is still the driver's
  EXPECT_EQ(audio[0].state, kern::PnpState::Started);
  // These values, the Control and LogConf keys and the wdmaud.drv subkeys are the ones the XP path
  // writes; none may appear here.
  for (const char16_t* absent : {u"Capabilities", u"ConfigFlags", u"Mfg"})
    EXPECT_FALSE(r.value(instance, absent)) << narrow(absent);
  EXPECT_FALSE(r.key_exists(instance + u"\\Control"));
  EXPECT_FALSE(r.key_exists(instance + u"\\LogConf"));
  // Checks every MEDIA subkey, whichever number setup gave the child.
  for (const std::u16string& n : r.subkey_names(kClass + kMedia))
    EXPECT_FALSE(r.key_exists(kClass + kMedia + u"\\" + n + u"\\Drivers\\wave\\wdmaud.drv"));
}

// Every key under Enum that holds the driver's prefix.
void keys_with_prefix(kern::Registry& r, const std::u16string& path,
                      std::vector<std::u16string>* out) {
  // Visits the key and then each subkey depth first; a key counts only when ParentIdPrefix is
  // exactly the driver's prefix.
  if (r.string(path, u"ParentIdPrefix") == u"KovaParentPrefix") out->push_back(path);
  for (const std::u16string& name : r.subkey_names(path)) keys_with_prefix(r, path + u"\\" + name, out);
}

TEST_F(AudioInstallTest, ThePrefixGoesIntoEveryInstanceOfTheDeviceAndNowhereElse) {
  // Two devices of the same model: the prefix must land on exactly two keys, one per parent
  // instance.
  boot({.devices = {"tamberlo", "tamberlo"}, .wait_for_installation = false});
  std::vector<std::u16string> keys;
  keys_with_prefix(registry(), kEnum.substr(0, kEnum.size() - 1), &keys);
  std::vector<std::u16string> expected;
  for (const auto& device : machine->devices()) {
    char guid[20];
    // The 16 uppercase hex digits and the terminator take 17 of the 20 bytes.
    std::snprintf(guid, sizeof guid, "%016llX", static_cast<unsigned long long>(device->guid()));
    expected.push_back(kEnum + u"1394\\Orvane&Tamberlo\\" + wide(guid));
  }
  EXPECT_EQ(sorted(keys), sorted(expected));
}

TEST_F(AudioInstallTest, AModelTextWithABackslashWritesNothingOutsideTheDevicesKey) {
  // Starts with no devices so the only one is the model added below with the altered name.
  BootSetup setup{.devices = {}, .wait_for_installation = false};
  boot(setup);
  sim::KovaModel model = *sim::kova_preset("tamberlo");
  model.identity.model_name = "Tam\\berlo";
  ASSERT_NE(machine->add_device(model), nullptr);
  settle();
  std::vector<std::u16string> keys;
  keys_with_prefix(registry(), kEnum.substr(0, kEnum.size() - 1), &keys);
  // Exactly one key carries the prefix, and it is the parent's own instance key, whose device id
  // shows the backslash written as an underscore.
  ASSERT_EQ(keys.size(), 1u);
  char guid[20];
  std::snprintf(guid, sizeof guid, "%016llX",
                static_cast<unsigned long long>(machine->devices().front()->guid()));
  const std::vector<kern::DeviceNodeInfo> parents = nodes_of(u"1394\\Orvane&Tam_berlo");
  ASSERT_EQ(parents.size(), 1u);
  EXPECT_EQ(keys[0], kEnum + parents[0].instance_path);
}

}  // namespace
}  // namespace orvane::audio_test
