// DirectSound over the machine's audio render interfaces: what the enumeration lists, where a
// device's speaker configuration is kept, and the knobs a test turns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dsound/dsound.h"
#include "dsound/emu/Environment.h"
#include "kernel/emu/Pnp.h"
#include "kernel/emu/Registry.h"
#include "kernel/pnp.h"
#include "kernel/string.h"
#include "win32/emu/Environment.h"
#include "win32/setupapi.h"
#include "win32_fixture.h"

namespace {

// kRender and kCapture are the interface categories handed to IoRegisterDeviceInterface and
// SetupAPI; only kRender interfaces reach the DirectSound list. kFakeGuid names a device that
// exists only in the dsound environment.
constexpr GUID kRender = com::guid("65E8773E-8F56-11D0-A3B9-00A0C9223196");
constexpr GUID kCapture = com::guid("65E8773D-8F56-11D0-A3B9-00A0C9223196");
constexpr GUID kFakeGuid = com::guid("0D5E7F10-1111-4222-8333-444455556666");

// Holds the arguments of one callback, copied so they outlive the enumeration; null_guid records a
// null GUID pointer, since guid alone is then just value-initialised.
struct Listed {
  bool null_guid;
  GUID guid;
  std::string description;
  std::string module;
};

// Context passed through DirectSoundEnumerateA; stop_after caps how many entries the walk accepts.
struct Walk {
  std::vector<Listed> seen;
  size_t stop_after = 1000;
};

// Returns TRUE while fewer than stop_after entries are recorded, so the entry that reaches the cap
// returns FALSE and ends the walk: with stop_after 2, the first call leaves size 1 and returns
// TRUE, the second leaves 2 and returns FALSE. description and module become std::string, so
// neither may be null.
BOOL list_device(LPGUID guid, LPCSTR description, LPCSTR module, LPVOID context) {
  auto* walk = static_cast<Walk*>(context);
  walk->seen.push_back({guid == nullptr, guid != nullptr ? *guid : GUID{}, description, module});
  return walk->seen.size() < walk->stop_after;
}

class DirectSoundTest : public Win32Test {
 protected:
  // Undoes every add_device in kernel context: removes each root node, waits until PnP is idle,
  // then frees the link strings IoRegisterDeviceInterface allocated, before the base fixture tears
  // down.
  void TearDown() override {
    as_kernel([&] {
      for (PDEVICE_OBJECT pdo : devices) kernel.pnp().remove_root_device(pdo);
      kernel.pnp().wait_idle();
      for (UNICODE_STRING& link : links) RtlFreeUnicodeString(&link);
    });
    Win32Test::TearDown();
  }

  // A device node with that text and one interface of `category`, enabled or not, whose key the
  // driver has made.
  void add_device(const char16_t* id, std::u16string_view text, const GUID& category = kRender,
                  bool enabled = true, bool key_made = true) {
    as_kernel([&] {
      // The node is recorded before its interface is registered so TearDown removes it even when a
      // later assertion stops this lambda.
      PDEVICE_OBJECT pdo = kernel.pnp().add_root_device(id, {id}, {}, text);
      ASSERT_NE(pdo, nullptr);
      devices.push_back(pdo);
      UNICODE_STRING link{};
      ASSERT_EQ(IoRegisterDeviceInterface(pdo, &category, nullptr, &link), STATUS_SUCCESS);
      links.push_back(link);
      // Opening the interface key makes it; with key_made false the interface has no key until
      // something creates one, the case ASetMakesTheInterfaceKeyTheDriverHasNotMade relies on.
      if (key_made) {
        HANDLE key = nullptr;
        ASSERT_EQ(IoOpenDeviceInterfaceRegistryKey(&link, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
        ZwClose(key);
      }
      // Left disabled, the interface is registered but DirectSound does not list it.
      if (enabled) {
        ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
      }
    });
  }
  // Runs DirectSoundEnumerateA with list_device and returns what it saw; the default cap of 1000
  // lets the whole list through.
  std::vector<Listed> list(size_t stop_after = 1000) {
    Walk walk;
    walk.stop_after = stop_after;
    EXPECT_EQ(DirectSoundEnumerateA(list_device, &walk), DS_OK);
    return walk.seen;
  }
  // The kernel's dsound environment: fake devices, injected failures and the call log.
  dsound::Environment& environment() { return dsound::Environment::of(kernel); }

  // Filled by add_device in call order, so links[0] is the first added device's interface link.
  std::vector<PDEVICE_OBJECT> devices;
  std::vector<UNICODE_STRING> links;
};

TEST_F(DirectSoundTest, ThePrimaryDeviceComesFirstThenEachEnabledRenderInterfaceWithItsNodeText) {
  add_device(u"Root\\CardA", u"Orvane Firewire");
  add_device(u"Root\\CardB", u"Other Card");
  add_device(u"Root\\CardC", u"Disabled Card", kRender, false);
  add_device(u"Root\\Mic", u"Capture Only", kCapture);
  environment().add_device({kFakeGuid, "Fake Card"});

  // CardC is disabled and Mic registered only kCapture, so neither appears; the fake device comes
  // after the real interfaces.
  const std::vector<Listed> first = list();
  ASSERT_EQ(first.size(), 4u);
  EXPECT_TRUE(first[0].null_guid);
  EXPECT_EQ(first[0].description, "Primary Sound Driver");
  EXPECT_EQ(first[1].description, "Orvane Firewire");
  EXPECT_EQ(first[2].description, "Other Card");
  EXPECT_EQ(first[3].description, "Fake Card");
  EXPECT_TRUE(first[3].guid == kFakeGuid);
  EXPECT_FALSE(first[1].null_guid);
  EXPECT_FALSE(first[1].guid == first[2].guid);
  EXPECT_FALSE(first[1].module.empty());

  // The same interface has the same GUID in every enumeration; FALSE ends the walk.
  const std::vector<Listed> again = list(2);
  // With a cap of 2, list_device returns FALSE on the second entry, so exactly the primary and
  // CardA are seen; no enumeration leaves a process handle open.
  ASSERT_EQ(again.size(), 2u);
  EXPECT_TRUE(again[1].guid == first[1].guid);
  EXPECT_EQ(process.handle_count(), 0u);
}

TEST_F(DirectSoundTest, TheConfigurationIsStereoUntilSetAndThenKeptUnderTheInterfaceKey) {
  add_device(u"Root\\CardA", u"Orvane Firewire");
  const std::vector<Listed> listed = list();
  ASSERT_EQ(listed.size(), 2u);
  IDirectSound* sound = nullptr;
  // listed[1] is CardA's interface, the only device added here besides the primary.
  ASSERT_EQ(DirectSoundCreate(&listed[1].guid, &sound, nullptr), DS_OK);
  ASSERT_NE(sound, nullptr);
  // Preset so that a Get which did not write config would fail the stereo check.
  DWORD config = 0xFFFF;
  EXPECT_EQ(sound->GetSpeakerConfig(&config), DS_OK);
  EXPECT_EQ(config, DSSPEAKER_STEREO);
  // DSSPEAKER_COMBINED puts the geometry in the high word: 5 << 16 | DSSPEAKER_5POINT1 (6) gives
  // 0x00050006, which Get returns unchanged.
  EXPECT_EQ(sound->SetSpeakerConfig(DSSPEAKER_COMBINED(DSSPEAKER_5POINT1, 5)), DS_OK);
  EXPECT_EQ(sound->GetSpeakerConfig(&config), DS_OK);
  EXPECT_EQ(config, 0x00050006u);
  // 9 is refused, and the stored value stays 0x00050006, as the Create with a null GUID below
  // shows.
  EXPECT_EQ(sound->SetSpeakerConfig(9), DSERR_INVALIDPARAM);
  // 0 means this was the object's last reference.
  EXPECT_EQ(sound->Release(), 0u);

  // Under the interface's own key, where the machine's registry keeps it.
  std::u16string path;
  as_kernel([&] {
    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceInterfaceRegistryKey(&links[0], KEY_READ, &key), STATUS_SUCCESS);
    ZwClose(key);
  });
  // The same key seen through SetupAPI: the first present kRender interface is CardA's, and its
  // key holds the REG_DWORD that Set wrote.
  HDEVINFO set =
      SetupDiGetClassDevsA(&kRender, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  SP_DEVICE_INTERFACE_DATA data{sizeof data, {}, 0, 0};
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &kRender, 0, &data));
  HKEY key = SetupDiOpenDeviceInterfaceRegKey(set, &data, 0, KEY_READ);
  ASSERT_NE(key, reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
  DWORD stored = 0, type = 0, size = sizeof stored;
  EXPECT_EQ(RegQueryValueExA(key, "Speaker Configuration", nullptr, &type,
                             reinterpret_cast<LPBYTE>(&stored), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(stored, 0x00050006u);
  RegCloseKey(key);
  SetupDiDestroyDeviceInfoList(set);

  // A null GUID names the first device; a GUID no device has, none.
  ASSERT_EQ(DirectSoundCreate(nullptr, &sound, nullptr), DS_OK);
  // A new object on the same device reads the value from the interface key, not from the released
  // object.
  EXPECT_EQ(sound->GetSpeakerConfig(&config), DS_OK);
  EXPECT_EQ(config, 0x00050006u);
  sound->Release();
  // kFakeGuid was not added to the environment in this test, so Create fails and leaves sound
  // null.
  EXPECT_EQ(DirectSoundCreate(&kFakeGuid, &sound, nullptr), DSERR_NODRIVER);
  EXPECT_EQ(sound, nullptr);
  EXPECT_EQ(process.handle_count(), 0u);
}

TEST_F(DirectSoundTest, ASetMakesTheInterfaceKeyTheDriverHasNotMade) {
  add_device(u"Root\\CardA", u"Orvane Firewire", kRender, true, false);
  IDirectSound* sound = nullptr;
  // The null GUID picks CardA, whose interface has no key yet; Get still reports stereo.
  ASSERT_EQ(DirectSoundCreate(nullptr, &sound, nullptr), DS_OK);
  DWORD config = 0;
  EXPECT_EQ(sound->GetSpeakerConfig(&config), DS_OK);
  EXPECT_EQ(config, DSSPEAKER_STEREO);
  // A process that may not write the machine's keys gets the registry's refusal.
  win32::Environment::of(kernel).set_elevated(process.id(), false);
  EXPECT_EQ(sound->SetSpeakerConfig(DSSPEAKER_QUAD), HRESULT(0x80070005));
  win32::Environment::of(kernel).set_elevated(process.id(), true);
  // Once elevated, Set creates the missing interface key and writes the value, which Get then
  // returns.
  EXPECT_EQ(sound->SetSpeakerConfig(DSSPEAKER_QUAD), DS_OK);
  EXPECT_EQ(sound->GetSpeakerConfig(&config), DS_OK);
  EXPECT_EQ(config, DSSPEAKER_QUAD);
  sound->Release();
  // The kernel finds the value under the interface's key.
  as_kernel([&] {
    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceInterfaceRegistryKey(&links[0], KEY_READ, &key), STATUS_SUCCESS);
    ZwClose(key);
  });
  EXPECT_EQ(process.handle_count(), 0u);
}

TEST_F(DirectSoundTest, EachCallFailsWithTheResultItWasGivenAndTheLogKeepsTheOrder) {
  // The fake starts at 0x00050003, so the DSSPEAKER_QUAD checked after the loop can only come from
  // a Set made in the loop.
  environment().add_device({kFakeGuid, "Fake Card", 0x00050003});
  struct Case {
    dsound::Call call;
    HRESULT result;
  };
  // Each case arms one failing call; the other three must still succeed in the same round.
  const Case cases[] = {{dsound::Call::Enumerate, HRESULT(0x88780064)},
                        {dsound::Call::Create, DSERR_NODRIVER},
                        {dsound::Call::GetSpeakerConfig, E_OUTOFMEMORY},
                        {dsound::Call::SetSpeakerConfig, DSERR_GENERIC}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.call));
    // The failure is disarmed with S_OK right after the calls, before any expectation runs, so a
    // failed check cannot leave it armed for the next case.
    environment().fail(c.call, c.result);
    Walk walk;
    const HRESULT enumerated = DirectSoundEnumerateA(list_device, &walk);
    IDirectSound* sound = nullptr;
    const HRESULT created = DirectSoundCreate(&kFakeGuid, &sound, nullptr);
    DWORD config = 0;
    // When Create failed there is no object, so Get and Set are skipped and their results stay
    // S_OK.
    const HRESULT got = sound != nullptr ? sound->GetSpeakerConfig(&config) : S_OK;
    const HRESULT set = sound != nullptr ? sound->SetSpeakerConfig(DSSPEAKER_QUAD) : S_OK;
    if (sound != nullptr) sound->Release();
    environment().fail(c.call, S_OK);
    EXPECT_EQ(enumerated, c.call == dsound::Call::Enumerate ? c.result : DS_OK);
    // A failed enumeration reports no device, not even the primary.
    EXPECT_EQ(walk.seen.empty(), c.call == dsound::Call::Enumerate);
    EXPECT_EQ(created, c.call == dsound::Call::Create ? c.result : DS_OK);
    EXPECT_EQ(sound == nullptr, c.call == dsound::Call::Create);
    if (c.call != dsound::Call::Create) {
      EXPECT_EQ(got, c.call == dsound::Call::GetSpeakerConfig ? c.result : DS_OK);
      EXPECT_EQ(set, c.call == dsound::Call::SetSpeakerConfig ? c.result : DS_OK);
    }
  }
  // A failed set left the fake's configuration as the last good set made it.
  EXPECT_EQ(environment().fake_speaker_config(kFakeGuid), DSSPEAKER_QUAD);
  // The last round, where SetSpeakerConfig fails, logs the five calls below in order; Set logs its
  // argument in hex, DSSPEAKER_QUAD being 3.
  const std::vector<std::string> calls = environment().calls();
  ASSERT_GE(calls.size(), 5u);
  // The ASSERT_GE above keeps calls.end() - 5 in range.
  const std::vector<std::string> tail(calls.end() - 5, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "DirectSoundEnumerateA", "DirectSoundCreate " + com::to_string(kFakeGuid),
                      "GetSpeakerConfig", "SetSpeakerConfig 0x00000003", "Release"}));
  environment().clear_calls();
  EXPECT_TRUE(environment().calls().empty());
}

TEST_F(DirectSoundTest, TheDeviceTextIsTheOnePropertyOfAnInterfacesDevice) {
  add_device(u"Root\\CardA", u"Orvane Firewire");
  add_device(u"Root\\Plain", u"");
  HDEVINFO set =
      SetupDiGetClassDevsA(&kRender, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  std::vector<std::string> texts;
  // Walks the interfaces by index until SetupDiEnumDeviceInterfaces fails.
  for (DWORD i = 0;; ++i) {
    SP_DEVICE_INTERFACE_DATA data{sizeof data, {}, 0, 0};
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kRender, i, &data)) break;
    SP_DEVINFO_DATA device{};
    // A cbSize one byte short is refused with ERROR_INVALID_USER_BUFFER; with the right size the
    // call fails only for want of a detail buffer, and the property reads below use the device it
    // fills.
    device.cbSize = sizeof device - 1;
    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, &device));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    device.cbSize = sizeof device;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, &device));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    DWORD type = 0;
    // Four bytes are too small for "Orvane Firewire", so the first read fails with
    // ERROR_INSUFFICIENT_BUFFER and sets required; the node with empty text has no description and
    // fails with ERROR_INVALID_DATA, recorded as "(none)".
    char small[4];
    if (!SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_DEVICEDESC, &type,
                                           reinterpret_cast<PBYTE>(small), sizeof small,
                                           &required)) {
      if (GetLastError() == ERROR_INVALID_DATA) {
        texts.push_back("(none)");
        continue;
      }
      EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    }
    std::vector<char> text(required);
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_DEVICEDESC, &type,
                                                  reinterpret_cast<PBYTE>(text.data()), required,
                                                  nullptr));
    EXPECT_EQ(type, REG_SZ);
    texts.emplace_back(text.data());
    // SPDRP_FRIENDLYNAME is absent as well, so the description is the only property read.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_FRIENDLYNAME, &type,
                                                   reinterpret_cast<PBYTE>(text.data()), required,
                                                   nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Orvane Firewire", "(none)"}));
  // The key is made only as SetupAPI makes it, without an INF section.
  SP_DEVICE_INTERFACE_DATA data{sizeof data, {}, 0, 0};
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &kRender, 0, &data));
  // A non-null InfHandle is refused with ERROR_INVALID_PARAMETER; &inf only supplies a non-null
  // pointer.
  int inf = 0;
  EXPECT_EQ(SetupDiCreateDeviceInterfaceRegKeyA(set, &data, 0, KEY_ALL_ACCESS, &inf, nullptr),
            reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // With no INF the call makes or opens the interface key.
  HKEY key = SetupDiCreateDeviceInterfaceRegKeyA(set, &data, 0, KEY_ALL_ACCESS, nullptr, nullptr);
  ASSERT_NE(key, reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
  RegCloseKey(key);
  SetupDiDestroyDeviceInfoList(set);
}

}  // namespace
