// The records a MIDI pin's stream buffers carry (KSMUSICFORMAT: a delta in milliseconds, a byte
// count, the bytes, padded to 4), packed and parsed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ks/music.h"

namespace ksapp {

struct MusicRecord {
  ULONG delta_ms = 0;  // after the previous record
  std::vector<uint8_t> bytes;
  bool operator==(const MusicRecord&) const = default;
};

std::vector<uint8_t> pack_music(std::span<const MusicRecord> records);
// The records of a buffer's `used` bytes; nullopt when one does not fit.
std::optional<std::vector<MusicRecord>> parse_music(std::span<const uint8_t> used);
// The data format a MIDI pin is opened with: music, MIDI, no specifier.
std::vector<uint8_t> midi_format();

}  // namespace ksapp
