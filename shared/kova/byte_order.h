// Big-endian quadlets: the byte order of every 1394 register and ROM quadlet on the wire.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace kova {

constexpr uint32_t swap32(uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) return v;
  return __builtin_bswap32(v);
}
// The value a big-endian quadlet in memory holds, and the memory form of a value.
constexpr uint32_t be32_to_host(uint32_t wire) {
  return swap32(wire);
}
constexpr uint32_t host_to_be32(uint32_t value) {
  return swap32(value);
}

// Byte-wise access, for buffers with no alignment promise. At run time one unaligned word and a
// swap: the packet loops run through here, and byte-by-byte forms do not always merge.
constexpr uint32_t load_be32(const uint8_t* p) {
  if (!std::is_constant_evaluated()) {
    uint32_t wire;
    std::memcpy(&wire, p, sizeof wire);
    return be32_to_host(wire);
  }
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
constexpr void store_be32(uint8_t* p, uint32_t v) {
  if (!std::is_constant_evaluated()) {
    const uint32_t wire = host_to_be32(v);
    std::memcpy(p, &wire, sizeof wire);
    return;
  }
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Converts a run of quadlets in place (either direction: the swap is its own inverse).
inline void swap_quadlets(std::span<uint32_t> quadlets) {
  for (uint32_t& q : quadlets) q = swap32(q);
}

}  // namespace kova
