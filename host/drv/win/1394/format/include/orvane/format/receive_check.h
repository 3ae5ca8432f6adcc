// Acceptance of received packets. A packet is used only when its CIP header matches the stream and
// its length is one the stream can take: the data must lie inside the receive buffer and carry at
// most one SYT interval of wire blocks, since the block count is replayed into every talk stream.
// A dropped packet leaves the expected DBC alone.
#pragma once

#include <cstdint>
#include <span>

#include "orvane/format/cip.h"
#include "orvane/format/cycle_time.h"
#include "orvane/format/stream_format.h"

namespace orvane::format {

enum class ReceiveVerdict : uint8_t {
  Accepted,
  Truncated,   // the buffer cannot even hold the prefix and the CIP header
  TooShort,    // data_length below the 8 bytes of the CIP header
  PastBuffer,  // 8 + data_length reaches beyond the buffer (the MDL)
  DbsZero,
  DbsMismatch,
  FmtMismatch,
  FdfMismatch,
  TooManyBlocks,  // more wire blocks than one SYT interval
};

struct ReceivedPacket {
  ReceiveVerdict verdict = ReceiveVerdict::Truncated;
  PackedCycle arrival{0};            // from the completion stamp
  uint32_t data_length = 0;          // from the isochronous header: CIP header plus data
  CipFields cip;                     // as received, dropped or not, unless Truncated
  uint32_t wire_blocks = 0;          // accepted packets only
  std::span<const uint8_t> payload;  // the wire blocks of an accepted packet
  bool dbc_gap = false;              // receive_packet: the DBC broke the count (counted, used)

  constexpr bool accepted() const { return verdict == ReceiveVerdict::Accepted; }
};

// Checks one packet in listen form; `buffer` is its receive buffer as far as the MDL reaches.
ReceivedPacket receive_check(const StreamFormat& format, std::span<const uint8_t> buffer);

inline constexpr uint16_t kDbcNone = 256;  // no packet seen since the stream started

// The DBC the next packet should carry.
struct ExpectedDbc {
  uint16_t next = kDbcNone;

  // For an accepted packet: true when its DBC differs from the expected one (not for the first).
  constexpr bool advance(uint8_t dbc, uint32_t wire_blocks) {
    const bool gap = next != kDbcNone && next != dbc;
    next = uint8_t(dbc + wire_blocks);
    return gap;
  }
};

// receive_check, then the DBC count for an accepted packet only.
ReceivedPacket receive_packet(const StreamFormat& format, std::span<const uint8_t> buffer,
                              ExpectedDbc& expected);

struct MidiByte {
  uint32_t slot;
  uint8_t byte;
};

// The MIDI byte wire block `wire_block` of an accepted packet carries for a slot below `ports`.
// False for an empty or multi-byte quadlet (labels 0x80, 0x82, 0x83, anything else) and for a slot
// the stream has no port for.
bool receive_midi(const StreamFormat& format, const ReceivedPacket& packet, uint32_t wire_block,
                  uint32_t ports, MidiByte* out);

}  // namespace orvane::format
