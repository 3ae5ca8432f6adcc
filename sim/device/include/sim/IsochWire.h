// The simulator's own view of the isochronous wire format: the CIP header, AM824 quadlets and the
// per-rate numbers a Kova device works with. Written apart from the driver's format library on
// purpose, so that each checks the other.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "sim/CycleClock.h"

namespace sim::wire {

inline constexpr uint32_t kCipBytes = 8;
inline constexpr uint8_t kFmtByteAm824 = 0x90;  // form bits 10, FMT 0x10
inline constexpr uint16_t kNoSyt = 0xFFFF;
inline constexpr uint32_t kAudioLabel = 0x40;
inline constexpr uint32_t kMidiLabelOne = 0x81;
inline constexpr uint32_t kMidiLabelTwo = 0x82;
inline constexpr uint32_t kMidiEmpty = 0x8000'0000;
inline constexpr uint32_t kMidiSlots = 8;
inline constexpr uint32_t kRates = 7;  // rate indexes 0..6

// The eight header bytes in wire order, as fields.
struct Cip {
  uint8_t sid = 0;              // byte 0, low six bits
  uint8_t dbs = 0;              // byte 1
  uint8_t byte2 = 0;            // FN, QPC, SPH: always 0
  uint8_t dbc = 0;              // byte 3
  uint8_t fmt = kFmtByteAm824;  // byte 4, form bits included
  uint8_t fdf = 0;              // byte 5
  uint16_t syt = kNoSyt;
};

inline void put_cip(uint8_t* p, const Cip& c) {
  p[0] = c.sid & 0x3F;
  p[1] = c.dbs;
  p[2] = c.byte2;
  p[3] = c.dbc;
  p[4] = c.fmt;
  p[5] = c.fdf;
  p[6] = uint8_t(c.syt >> 8);
  p[7] = uint8_t(c.syt);
}

inline Cip get_cip(const uint8_t* p) {
  Cip c;
  c.sid = p[0] & 0x3F;
  c.dbs = p[1];
  c.byte2 = p[2];
  c.dbc = p[3];
  c.fmt = p[4];
  c.fdf = p[5];
  c.syt = uint16_t(p[6] << 8 | p[7]);
  return c;
}

// One unaligned word and a swap: every sample of every packet passes here, and the byte-by-byte
// form was not merged inside the packet loops.
inline void put_quadlet(uint8_t* p, uint32_t v) {
  const uint32_t wire = std::endian::native == std::endian::little ? __builtin_bswap32(v) : v;
  std::memcpy(p, &wire, sizeof wire);
}
inline uint32_t get_quadlet(const uint8_t* p) {
  uint32_t wire;
  std::memcpy(&wire, p, sizeof wire);
  return std::endian::native == std::endian::little ? __builtin_bswap32(wire) : wire;
}

constexpr uint32_t audio_quadlet(uint32_t sample24) {
  return kAudioLabel << 24 | (sample24 & 0xFF'FFFF);
}
constexpr uint32_t midi_quadlet(uint8_t byte) {
  return kMidiLabelOne << 24 | uint32_t(byte) << 16;
}
// The 24-bit sample of an audio quadlet, sign-extended.
constexpr int32_t sample_of(uint32_t quadlet) {
  return int32_t(quadlet << 8) >> 8;
}

// The recognisable sample a device sends: its channel in bits 23-16, the frame's low 16 bits
// below.
constexpr uint32_t pattern_sample(uint32_t channel, uint64_t frame) {
  return (channel & 0xFF) << 16 | uint32_t(frame & 0xFFFF);
}

// Per rate index (32, 44.1, 48, 88.2, 96, 176.4, 192 kHz; Hz from the register map).
// The SFC in the FDF byte: above 96 kHz that of half the rate.
inline constexpr uint8_t kRateSfc[kRates] = {0, 1, 2, 3, 4, 3, 4};
// Sample frames per SYT (one full packet).
inline constexpr uint32_t kFramesPerSyt[kRates] = {8, 8, 8, 16, 16, 32, 32};
// Frames per wire data block: above 96 kHz a block carries two.
inline constexpr uint32_t kFramesPerBlock[kRates] = {1, 1, 1, 1, 1, 2, 2};

// The furthest an SYT may lie after the start of its packet's cycle, and the distance below
// which it is suspiciously early, in ticks.
inline constexpr uint32_t kSytWindowTicks = 6144;
inline constexpr uint32_t kSytEarlyTicks = 2048;
inline constexpr uint32_t kSytCircleTicks = 16 * kTicksPerCycle;

}  // namespace sim::wire
