// Small conversions between platform values and what goes to a device.
#pragma once

#include <cstdint>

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

}  // namespace orvane::format
