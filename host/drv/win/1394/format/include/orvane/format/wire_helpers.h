// Small conversions between platform values and what goes to a device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kova/byte_order.h"

namespace orvane::format {

// The platform's speed flag (1 S100, 2 S200, 4 S400) as a transmit entry's speed code; anything
// else reads as S100.
constexpr uint32_t speed_code(uint32_t speed_flag) {
  switch (speed_flag) {
    case 2:
      return 1;
    case 4:
      return 2;
    default:
      return 0;
  }
}

// Byte-reverses each quadlet in place: register data between wire and host order.
inline void swap_quadlets(uint32_t* quadlets, size_t count) {
  kova::swap_quadlets(std::span<uint32_t>(quadlets, count));
}

}  // namespace orvane::format
