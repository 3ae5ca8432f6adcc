// Receive buffers in listen form, written the way the platform writes them: the stamp and the
// isochronous header, the CIP header, then the data, cut at the MDL but with the true data_length.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "orvane/format/packet_records.h"

namespace orvane::format::testing {

inline std::vector<uint8_t> listen_buffer(const CIP_HEADER& cip, uint32_t data_length,
                                          std::span<const uint8_t> data, size_t mdl_bytes,
                                          PackedCycle arrival = PackedCycle{0}) {
  std::vector<uint8_t> full(kListenDataOffset + data.size());
  const LISTEN_PACKET_HEADER prefix{receive_stamp(arrival), iso_packet_header(data_length, 5), cip};
  std::memcpy(full.data(), &prefix, sizeof prefix);
  std::copy(data.begin(), data.end(), full.begin() + kListenDataOffset);
  full.resize(mdl_bytes);
  return full;
}

}  // namespace orvane::format::testing
