// Packing and parsing the records of MIDI stream buffers.
#include "ksapp/music.h"

#include <cstring>

namespace ksapp {

namespace {

// Rounds up to a multiple of kMusicRecordAlign, and the mask needs that to be a power of two. For
// example, an alignment of 4 turns 5 into 8.
size_t padded(size_t bytes) {
  return (bytes + kMusicRecordAlign - 1) & ~size_t{kMusicRecordAlign - 1};
}

}  // namespace

std::vector<uint8_t> pack_music(std::span<const MusicRecord> records) {
  std::vector<uint8_t> out;
  for (const MusicRecord& record : records) {
    const KSMUSICFORMAT head{record.delta_ms, ULONG(record.bytes.size())};
    const size_t at = out.size();
    // Each record is its header followed by its bytes, padded out with the zeros that resize
    // writes.
    out.resize(at + sizeof head + padded(record.bytes.size()), 0);
    std::memcpy(out.data() + at, &head, sizeof head);
    if (!record.bytes.empty())
      std::memcpy(out.data() + at + sizeof head, record.bytes.data(), record.bytes.size());
  }
  return out;
}

std::optional<std::vector<MusicRecord>> parse_music(std::span<const uint8_t> used) {
  std::vector<MusicRecord> out;
  // The offsets are 64-bit so that start + ByteCount cannot wrap for any 32-bit count.
  uint64_t at = 0;
  while (at < used.size()) {
    // A header or payload that runs past the used bytes rejects the whole buffer. Padding that
    // runs past the end is accepted and simply ends the loop.
    if (at + sizeof(KSMUSICFORMAT) > used.size()) return std::nullopt;
    KSMUSICFORMAT head;
    std::memcpy(&head, used.data() + at, sizeof head);
    const uint64_t start = at + sizeof head;
    if (start + head.ByteCount > used.size()) return std::nullopt;
    out.push_back({head.TimeDeltaMs, std::vector<uint8_t>(used.begin() + start,
                                                          used.begin() + start + head.ByteCount)});
    at = start + padded(head.ByteCount);
  }
  return out;
}

// Builds a bare MIDI music format with no specifier, whose FormatSize counts only itself. The
// result is returned as bytes for Pin::open to append after the connect record.
std::vector<uint8_t> midi_format() {
  KSDATAFORMAT format{};
  format.FormatSize = sizeof format;
  format.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
  format.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
  format.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
  std::vector<uint8_t> bytes(sizeof format);
  std::memcpy(bytes.data(), &format, sizeof format);
  return bytes;
}

}  // namespace ksapp
