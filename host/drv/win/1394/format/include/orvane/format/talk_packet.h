// Building the packets the host transmits: the stream's CIP template and one whole packet from
// host-order frames.
#pragma once

#include <cstdint>
#include <span>

#include "orvane/format/cip.h"
#include "orvane/format/packet_records.h"
#include "orvane/format/stream_format.h"

namespace orvane::format {

// The stream's CIP header as it is kept between packets: DBC 0 until the stream runs, no SYT.
// SID is the host's node number, the low 6 bits of its node identifier.
constexpr CIP_HEADER cip_template(const StreamFormat& format, uint16_t host_node_id) {
  CipFields f;
  f.sid = uint8_t(host_node_id & kCipFieldMask);
  f.dbs = uint8_t(format.dbs);
  f.dbc = 0;
  f.fmt = kCipFmtAm824;
  f.fdf = format.fdf;
  f.syt = kSytNone;
  return cip_build(f);
}

// The DBC of the packet after one that carried `wire_blocks` blocks.
constexpr uint8_t next_dbc(uint8_t dbc, uint32_t wire_blocks) {
  return uint8_t(dbc + wire_blocks);
}

// One packet: `header` from the template with `dbc` and `syt`, the payload from `frames`
// (host order, F quadlets per frame). Returns the wire blocks packed; header->payload_bytes
// matches them.
uint32_t build_talk_packet(const StreamFormat& format, const CIP_HEADER& cip, uint8_t dbc,
                           uint16_t syt, std::span<const uint32_t> frames,
                           std::span<uint8_t> payload, TALK_PACKET_HEADER* header);

}  // namespace orvane::format
