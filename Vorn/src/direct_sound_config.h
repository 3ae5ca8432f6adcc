// The DirectSound side of a speaker layout: the configuration of the system-sounds device, found
// among DirectSound's output devices by its description.
#pragma once

#include <cstdint>
#include <optional>

#include "dsound/dsound.h"

// The DirectSound configuration of a layout mask of the dialog's table; none for other masks.
std::optional<DWORD> direct_sound_config_of(std::uint32_t mask);

// Sets the configuration of the first device described "Orvane Firewire" (case ignored) to
// `wanted` unless its layout already is that one. The failing call's code, DSERR_NODRIVER when
// no device matches, otherwise the last call's.
HRESULT SetDirectSoundSpeakerConfig(DWORD wanted);
