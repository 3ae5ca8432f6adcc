// The two forms a packet takes between the engines and the platform: the header record the
// transmit engine hands over per packet, and the prefix the platform writes ahead of each received
// packet. Both are byte-exact; the CIP header inside them is in wire order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvane/format/cip.h"
#include "orvane/format/cycle_time.h"

namespace orvane::format {

inline constexpr uint16_t kCipHeaderBytes = sizeof(CIP_HEADER);

// Transmit: one 12-byte record per packet in the header descriptor; the payload follows in the
// data descriptor.
struct TALK_PACKET_HEADER {
  uint16_t header_bytes;   // offset 0, host order: 8, the two CIP quadlets
  uint16_t payload_bytes;  // offset 2, host order: DBS x 4 x data blocks (0 for an empty packet)
  CIP_HEADER cip;          // offset 4: CIP quadlets 0 and 1, wire order
};
static_assert(sizeof(TALK_PACKET_HEADER) == 12);
static_assert(offsetof(TALK_PACKET_HEADER, header_bytes) == 0);   // header length
static_assert(offsetof(TALK_PACKET_HEADER, payload_bytes) == 2);  // payload length
static_assert(offsetof(TALK_PACKET_HEADER, cip) == 4);            // CIP quadlet 0
static_assert(offsetof(TALK_PACKET_HEADER, cip) + 4 == 8);        // CIP quadlet 1

// The header record of one packet from the stream's template, with its DBC and SYT.
constexpr TALK_PACKET_HEADER talk_packet_header(const CIP_HEADER& cip_template, uint8_t dbc,
                                                uint16_t syt, uint16_t payload_bytes) {
  TALK_PACKET_HEADER r{kCipHeaderBytes, payload_bytes, cip_template};
  r.cip.dbc = dbc;
  cip_set_syt(r.cip, syt);
  return r;
}

// Receive: the platform writes this prefix, then data_length - 8 bytes of data blocks, but never
// past the buffer's MDL; data_length still reports what came off the wire.
struct LISTEN_PACKET_HEADER {
  uint32_t stamp;          // offset 0, host order: completion stamp, a packed cycle in bits 15-0
  uint32_t packet_header;  // offset 4, host order: isochronous header, data_length in bits 31-16
  CIP_HEADER cip;          // offset 8: wire order
};
static_assert(sizeof(LISTEN_PACKET_HEADER) == 16);
static_assert(offsetof(LISTEN_PACKET_HEADER, stamp) == 0);          // cycle stamp
static_assert(offsetof(LISTEN_PACKET_HEADER, packet_header) == 4);  // isochronous packet header
static_assert(offsetof(LISTEN_PACKET_HEADER, cip) == 8);            // CIP header
// data_length counts from the CIP header, which sits 8 bytes into the buffer.
inline constexpr uint32_t kListenPrefixBytes = offsetof(LISTEN_PACKET_HEADER, cip);
inline constexpr uint32_t kListenDataOffset = sizeof(LISTEN_PACKET_HEADER);

// Isochronous packet header: data_length 31-16, tag 15-14, channel 13-8, tcode 7-4, sy 3-0.
inline constexpr uint32_t kIsoTagCip = 1;
inline constexpr uint32_t kIsoTcodeStream = 0xA;
constexpr uint32_t iso_data_length(uint32_t packet_header) {
  return packet_header >> 16;
}
constexpr uint32_t iso_packet_header(uint32_t data_length, uint32_t channel) {
  return (data_length & 0xFFFF) << 16 | kIsoTagCip << 14 | (channel & 0x3F) << 8 |
         kIsoTcodeStream << 4;
}
constexpr uint32_t receive_stamp(PackedCycle arrival) {
  return arrival.raw;
}

}  // namespace orvane::format
