// AM824 quadlets: an 8-bit label over 24 bits of data. Values here are in host order; the data
// buffers hold them in wire order (big-endian), converted with kova::host_to_be32 / be32_to_host.
#pragma once

#include <cstdint>

namespace orvane::format {

inline constexpr uint8_t kAm824LabelAudio = 0x40;
inline constexpr uint8_t kAm824LabelMidiNone = 0x80;
inline constexpr uint8_t kAm824LabelMidi1 = 0x81;  // one MIDI byte; the only MIDI label delivered
inline constexpr uint8_t kAm824LabelMidi2 = 0x82;  // two and three bytes: never sent, ignored
inline constexpr uint8_t kAm824LabelMidi3 = 0x83;
inline constexpr uint32_t kAm824Silence = 0x4000'0000;
inline constexpr uint32_t kAm824MidiNone = 0x8000'0000;
inline constexpr int32_t kSample24Max = 0x7F'FFFF;
inline constexpr int32_t kSample24Min = -0x80'0000;

constexpr uint8_t am824_label(uint32_t quadlet) {
  return uint8_t(quadlet >> 24);
}

// An audio quadlet from the low 24 bits of a two's-complement sample.
constexpr uint32_t am824_audio(int32_t sample24) {
  return uint32_t(kAm824LabelAudio) << 24 | (uint32_t(sample24) & 0xFF'FFFF);
}
constexpr uint32_t am824_midi(uint8_t byte) {
  return uint32_t(kAm824LabelMidi1) << 24 | uint32_t(byte) << 16;
}

// Received audio is taken from the 24 data bits whatever the label says.
constexpr int32_t am824_sample(uint32_t quadlet) {
  return int32_t(quadlet << 8) >> 8;
}
// The same sample left-justified in 32 bits, as ASIO buffers hold it.
constexpr int32_t am824_sample_left(uint32_t quadlet) {
  return int32_t(quadlet << 8);
}

// The byte of a one-byte MIDI quadlet; false for every other label.
constexpr bool am824_midi_byte(uint32_t quadlet, uint8_t* byte) {
  if (am824_label(quadlet) != kAm824LabelMidi1) return false;
  *byte = uint8_t(quadlet >> 16);
  return true;
}

// Mixing sums are clamped into the 24-bit range before they are labelled.
constexpr int32_t clamp_sample24(int64_t sum) {
  return sum > kSample24Max ? kSample24Max : sum < kSample24Min ? kSample24Min : int32_t(sum);
}

}  // namespace orvane::format
