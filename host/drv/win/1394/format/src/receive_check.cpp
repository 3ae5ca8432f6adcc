/*
 * Validates one received packet against the stream before any of its data is used. receive_check
 * decodes the prefix and CIP header, runs the drop checks in a fixed order and records the first
 * failure. receive_packet advances the DBC count only for accepted packets, and receive_midi reads
 * from the payload of an accepted packet.
 */
#include "orvane/format/receive_check.h"

#include <cstring>

#include "kova/byte_order.h"
#include "orvane/format/am824.h"
#include "orvane/format/packet_records.h"

namespace orvane::format {

ReceivedPacket receive_check(const StreamFormat& format, std::span<const uint8_t> buffer) {
  ReceivedPacket p;
  // Too short for the prefix and the CIP header, so the packet is returned as Truncated with its
  // fields left at their defaults.
  if (buffer.size() < sizeof(LISTEN_PACKET_HEADER)) return p;
  LISTEN_PACKET_HEADER prefix;
  std::memcpy(&prefix, buffer.data(), sizeof prefix);
  p.arrival = stamp_packed_cycle(prefix.stamp);
  p.data_length = iso_data_length(prefix.packet_header);
  // The header is parsed before any check, so dropped packets still report what they carried.
  p.cip = cip_parse(prefix.cip);

  const auto drop = [&p](ReceiveVerdict why) {
    p.verdict = why;
    return p;
  };
  if (p.data_length < kCipHeaderBytes) return drop(ReceiveVerdict::TooShort);
  // data_length includes the CIP header, which starts 8 bytes in. Example: 48 kHz, n = 2 with
  // MIDI, eight blocks gives data_length 8 + 96 = 104, which needs a buffer of 112 bytes.
  if (kListenPrefixBytes + p.data_length > buffer.size()) return drop(ReceiveVerdict::PastBuffer);
  if (p.cip.dbs == 0) return drop(ReceiveVerdict::DbsZero);
  if (p.cip.dbs != format.dbs) return drop(ReceiveVerdict::DbsMismatch);
  if (p.cip.fmt != kCipFmtAm824) return drop(ReceiveVerdict::FmtMismatch);
  if (p.cip.fdf != format.fdf) return drop(ReceiveVerdict::FdfMismatch);
  const uint32_t block_bytes = uint32_t(p.cip.dbs) * 4;
  // Trailing bytes that do not make up a whole block are ignored. In the example above, 96 / 12 =
  // 8 blocks.
  const uint32_t blocks = (p.data_length - kCipHeaderBytes) / block_bytes;
  if (blocks > format.max_wire_blocks) return drop(ReceiveVerdict::TooManyBlocks);

  p.verdict = ReceiveVerdict::Accepted;
  p.wire_blocks = blocks;
  p.payload = buffer.subspan(kListenDataOffset, size_t(blocks) * block_bytes);
  return p;
}

ReceivedPacket receive_packet(const StreamFormat& format, std::span<const uint8_t> buffer,
                              ExpectedDbc& expected) {
  ReceivedPacket p = receive_check(format, buffer);
  if (p.accepted()) p.dbc_gap = expected.advance(p.cip.dbc, p.wire_blocks);
  return p;
}

bool receive_midi(const StreamFormat& format, const ReceivedPacket& packet, uint32_t wire_block,
                  uint32_t ports, MidiByte* out) {
  if (!format.midi || !packet.accepted() || wire_block >= packet.wire_blocks) return false;
  const uint32_t slot = midi_slot(packet.cip.dbc, wire_block);
  if (slot >= ports) return false;
  // The MIDI quadlet closes its block in both layouts.
  const size_t at = (size_t(wire_block) * format.dbs + format.dbs - 1) * 4;
  uint8_t byte = 0;
  if (!am824_midi_byte(kova::load_be32(packet.payload.data() + at), &byte)) return false;
  *out = MidiByte{slot, byte};
  return true;
}

}  // namespace orvane::format
