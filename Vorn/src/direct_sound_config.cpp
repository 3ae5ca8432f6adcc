/*
 * Maps the dialog's layout masks to DirectSound speaker configurations and applies one to the
 * output device found by enumerating DirectSound devices and matching its description.
 */
#include "direct_sound_config.h"

#include <cctype>
#include <cstring>

namespace {

constexpr char kDescription[] = "Orvane Firewire";

// Equal only when both strings end together: "ab" against "AB" gives true, while "ab" against
// "abc" stops at the shorter one's end and compares 0 with 'c', giving false.
bool same_text_ignoring_case(const char* a, const char* b) {
  for (; *a != 0 && *b != 0; ++a, ++b)
    if (std::tolower(static_cast<unsigned char>(*a)) !=
        std::tolower(static_cast<unsigned char>(*b)))
      return false;
  return *a == *b;
}

struct Search {
  bool found = false;
  GUID guid{};
};

// Enumeration callback: returning FALSE stops DirectSound's enumeration at the first match, and
// TRUE moves on to the next device.
BOOL find_device(LPGUID guid, LPCSTR description, LPCSTR, LPVOID context) {
  auto* search = static_cast<Search*>(context);
  // The primary device comes without a GUID; it names no device of its own.
  if (guid == nullptr || description == nullptr) return TRUE;
  if (!same_text_ignoring_case(description, kDescription)) return TRUE;
  search->found = true;
  search->guid = *guid;
  return FALSE;
}

}  // namespace

std::optional<DWORD> direct_sound_config_of(std::uint32_t mask) {
  switch (mask) {
    case 0x0:
      return DSSPEAKER_DIRECTOUT;
    case 0x4:
      return DSSPEAKER_MONO;
    case 0x3:
      return DSSPEAKER_STEREO;
    case 0x33:
      return DSSPEAKER_QUAD;
    case 0x107:
      return DSSPEAKER_SURROUND;
    case 0x3F:
      return DSSPEAKER_5POINT1;
    case 0xFF:
      return DSSPEAKER_7POINT1;
    case 0x63F:
      return DSSPEAKER_7POINT1_SURROUND;
    default:
      return std::nullopt;
  }
}

HRESULT SetDirectSoundSpeakerConfig(DWORD wanted) {
  Search search;
  HRESULT result = DirectSoundEnumerateA(find_device, &search);
  if (FAILED(result)) return result;
  if (!search.found) return DSERR_NODRIVER;
  IDirectSound* sound = nullptr;
  result = DirectSoundCreate(&search.guid, &sound, nullptr);
  if (FAILED(result)) return result;
  DWORD current = 0;
  result = sound->GetSpeakerConfig(&current);
  if (FAILED(result)) {
    sound->Release();
    return result;
  }
  // DSSPEAKER_CONFIG keeps only the configuration part of the current value, not its geometry. A
  // matching layout therefore makes no Set call, and result stays the Get call's success code.
  if (DSSPEAKER_CONFIG(current) != wanted) result = sound->SetSpeakerConfig(wanted);
  sound->Release();
  return result;
}
