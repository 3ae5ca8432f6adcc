/*
 * Builds one transmit packet by packing the frames into the payload, then stamping the header with
 * the byte length of the blocks actually packed.
 */
#include "orvane/format/talk_packet.h"

#include "orvane/format/data_block.h"

namespace orvane::format {

uint32_t build_talk_packet(const StreamFormat& format, const CIP_HEADER& cip, uint8_t dbc,
                           uint16_t syt, std::span<const uint32_t> frames,
                           std::span<uint8_t> payload, TALK_PACKET_HEADER* header) {
  // If the spans are short, fewer blocks are packed and the header's payload_bytes shrinks to
  // match.
  const uint32_t blocks = pack_frames(format, frames, payload);
  *header = talk_packet_header(cip, dbc, syt, uint16_t(blocks * format.dbs * 4));
  return blocks;
}

}  // namespace orvane::format
