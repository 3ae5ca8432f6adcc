// The enumeration and the device object. A configuration is read from and written to the
// interface's key ("Speaker Configuration"), or to the fake device's record.
#include <cstdio>
#include <string>
#include <vector>

#include "com/object.h"
#include "dsound/emu/Environment.h"
#include "kernel/emu/Kernel.h"
#include "render_devices.h"

namespace dsound {
namespace {

// Name of the DWORD value under each interface's key.
constexpr char kConfigValue[] = "Speaker Configuration";

// Each call looks up the current kernel's Environment, so DirectSound objects keep no pointer to
// it.
Environment& environment() {
  return Environment::of(kern::current_kernel());
}

// A Win32 error becomes an HRESULT with the failure bit, facility 7 and the low 16 bits:
// ERROR_FILE_NOT_FOUND (2) becomes 0x80070002.
HRESULT from_win32(DWORD error) {
  return error == ERROR_SUCCESS ? S_OK : HRESULT(0x80070000u | (error & 0xFFFF));
}

// A device object over one RenderDevice, copied at creation; the device list is not read again
// afterwards.
class DirectSound : public com::Unknown<IDirectSound> {
 public:
  explicit DirectSound(RenderDevice device)
      : com::Unknown<IDirectSound>("DirectSound"), device_(std::move(device)) {}

  // Only Release is logged; the final one deletes the object as usual.
  ULONG Release() override {
    environment().record("Release");
    return NonDelegatingRelease();
  }

  // Logging comes first, then the injected failure, then the argument check, so an injected
  // failure is returned even for a null pointer.
  HRESULT GetSpeakerConfig(LPDWORD config) override {
    environment().record("GetSpeakerConfig");
    if (const auto failure = environment().failure(Call::GetSpeakerConfig)) return *failure;
    if (config == nullptr) return DSERR_INVALIDPARAM;
    // An empty path marks a fake device, since list_render_devices skips machine interfaces
    // without a path; DSERR_NODRIVER when no fake device has this GUID.
    if (device_.path.empty()) {
      const auto stored = environment().fake_speaker_config(device_.guid);
      if (!stored) return DSERR_NODRIVER;
      *config = *stored;
      return DS_OK;
    }
    DWORD value = DSSPEAKER_STEREO;  // until one is set
    // Opened without creating; the value is taken only as a four-byte REG_DWORD, otherwise stereo
    // is returned.
    const DWORD error = with_interface_key(device_.path, KEY_QUERY_VALUE, false, [&](HKEY key) {
      DWORD stored = 0, type = 0, size = sizeof stored;
      if (RegQueryValueExA(key, kConfigValue, nullptr, &type, reinterpret_cast<LPBYTE>(&stored),
                           &size) == ERROR_SUCCESS &&
          type == REG_DWORD && size == sizeof stored)
        value = stored;
    });
    // A key the driver has not made yet holds no configuration either.
    if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND) return from_win32(error);
    *config = value;
    return DS_OK;
  }

  HRESULT SetSpeakerConfig(DWORD config) override {
    char text[48];
    std::snprintf(text, sizeof text, "SetSpeakerConfig 0x%08X", unsigned(config));
    environment().record(text);
    if (const auto failure = environment().failure(Call::SetSpeakerConfig)) return *failure;
    // Only the layout byte is checked: 0x00050004 (stereo, geometry 5) passes and 0x00000009 is
    // refused; the geometry byte is stored as given.
    if (DSSPEAKER_CONFIG(config) > DSSPEAKER_7POINT1_SURROUND) return DSERR_INVALIDPARAM;
    if (device_.path.empty())
      return environment().set_fake_speaker_config(device_.guid, config) ? DS_OK : DSERR_NODRIVER;
    LSTATUS written = ERROR_SUCCESS;
    // The key is created when missing; a failed open is returned ahead of the write's own result.
    const DWORD error = with_interface_key(device_.path, KEY_SET_VALUE, true, [&](HKEY key) {
      written = RegSetValueExA(key, kConfigValue, 0, REG_DWORD,
                               reinterpret_cast<const BYTE*>(&config), sizeof config);
    });
    if (error != ERROR_SUCCESS) return from_win32(error);
    return from_win32(DWORD(written));
  }

 protected:
  // Answers IDirectSound here and IUnknown through the base.
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override {
    if (object != nullptr && iid == IID_IDirectSound) return answer(object);
    return com::Unknown<IDirectSound>::NonDelegatingQueryInterface(iid, object);
  }

 private:
  RenderDevice device_;
};

}  // namespace
}  // namespace dsound

HRESULT DirectSoundEnumerateA(LPDSENUMCALLBACKA callback, LPVOID context) {
  dsound::environment().record("DirectSoundEnumerateA");
  if (const auto failure = dsound::environment().failure(dsound::Call::Enumerate)) return *failure;
  if (callback == nullptr) return DSERR_INVALIDPARAM;
  std::vector<dsound::RenderDevice> devices;
  if (const auto error = dsound::list_render_devices(&devices)) return dsound::from_win32(*error);
  // The primary entry comes first, with a null GUID and an empty module; FALSE from the callback
  // here skips every device.
  if (!callback(nullptr, "Primary Sound Driver", "", context)) return DS_OK;
  for (dsound::RenderDevice& device : devices)
    if (!callback(&device.guid, device.description.c_str(), "wdmaud.drv", context)) break;
  return DS_OK;
}

HRESULT DirectSoundCreate(LPCGUID guid, LPDIRECTSOUND* object, IUnknown* outer) {
  dsound::environment().record("DirectSoundCreate " +
                               (guid != nullptr ? com::to_string(*guid) : std::string("null")));
  // The out pointer is checked and cleared before the injected failure, so a failing call leaves
  // it null.
  if (object == nullptr) return DSERR_INVALIDPARAM;
  *object = nullptr;
  if (const auto failure = dsound::environment().failure(dsound::Call::Create)) return *failure;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  std::vector<dsound::RenderDevice> devices;
  if (const auto error = dsound::list_render_devices(&devices)) return dsound::from_win32(*error);
  const dsound::RenderDevice* chosen = nullptr;
  for (const dsound::RenderDevice& device : devices)
    if (guid == nullptr || *guid == GUID{} || device.guid == *guid) {
      chosen = &device;
      break;
    }
  if (chosen == nullptr) return DSERR_NODRIVER;
  // Created with no references; the query adds the one handed to the caller.
  auto* created = new dsound::DirectSound(*chosen);
  void* answer = nullptr;
  created->QueryInterface(IID_IDirectSound, &answer);
  *object = static_cast<IDirectSound*>(answer);
  return DS_OK;
}
