// DirectSound, as far as a control program uses it: the output devices, listed as DirectSound
// lists them, and each device's speaker configuration. A device is an enabled audio render
// interface of the machine; its configuration is kept under the interface's key and is not
// passed on to the driver.
#pragma once

#include "com/base.h"
#include "win32/base.h"

using LPGUID = GUID*;
using LPCGUID = const GUID*;

constexpr HRESULT DS_OK = S_OK;
constexpr HRESULT DSERR_GENERIC = E_FAIL;
constexpr HRESULT DSERR_INVALIDPARAM = HRESULT(0x80070057);
constexpr HRESULT DSERR_NODRIVER = HRESULT(0x88781161);

constexpr DWORD DSSPEAKER_DIRECTOUT = 0x0;
constexpr DWORD DSSPEAKER_HEADPHONE = 0x1;
constexpr DWORD DSSPEAKER_MONO = 0x2;
constexpr DWORD DSSPEAKER_QUAD = 0x3;
constexpr DWORD DSSPEAKER_STEREO = 0x4;
constexpr DWORD DSSPEAKER_SURROUND = 0x5;
constexpr DWORD DSSPEAKER_5POINT1 = 0x6;
constexpr DWORD DSSPEAKER_7POINT1 = 0x7;
constexpr DWORD DSSPEAKER_7POINT1_SURROUND = 0x8;

// A configuration is the speaker layout in the low byte and the stereo geometry in bits 16-23.
constexpr DWORD DSSPEAKER_CONFIG(DWORD value) {
  return value & 0xFF;
}
constexpr DWORD DSSPEAKER_GEOMETRY(DWORD value) {
  return (value >> 16) & 0xFF;
}
constexpr DWORD DSSPEAKER_COMBINED(DWORD config, DWORD geometry) {
  return (config & 0xFF) | ((geometry & 0xFF) << 16);
}

struct IDirectSound : IUnknown {
  virtual HRESULT GetSpeakerConfig(LPDWORD config) = 0;
  virtual HRESULT SetSpeakerConfig(DWORD config) = 0;

 protected:
  ~IDirectSound() = default;
};
using LPDIRECTSOUND = IDirectSound*;

inline constexpr IID IID_IDirectSound = com::guid("279AFA83-4981-11CE-A521-0020AF0BE560");

// FALSE ends the enumeration.
using LPDSENUMCALLBACKA = BOOL (*)(LPGUID guid, LPCSTR description, LPCSTR module, LPVOID context);

// First the primary device (null GUID, "Primary Sound Driver"), then one entry per enabled audio
// render interface: its GUID (the same for the same interface every time), the device text of
// its node and the driver module.
HRESULT DirectSoundEnumerateA(LPDSENUMCALLBACKA callback, LPVOID context);
// A null GUID or GUID_NULL names the first device. DSERR_NODRIVER when no device has the GUID.
// `outer` must be null.
HRESULT DirectSoundCreate(LPCGUID guid, LPDIRECTSOUND* object, IUnknown* outer);
