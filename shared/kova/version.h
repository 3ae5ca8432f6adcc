// Driver version word and the compatibility rule its clients apply.
#pragma once

#include <cstdint>

// Answered by kIoctlVersionGet, and by the same code sent as an internal request by the class
// drivers; the ASIO driver reports it as its own version.
inline constexpr uint32_t kVESK_KOVA_VERSION32 = 0x23330D1B;
// A client accepts a driver whose version word, masked, equals the masked value below.
inline constexpr uint32_t kVESK_KOVA_VERSION_MASK_COMPATIBILITY = 0x3FF00000;
inline constexpr uint32_t kVESK_KOVA_VERSION_COMPATIBLE = 0x23300000;

constexpr bool kova_version_compatible(uint32_t version) {
  return (version & kVESK_KOVA_VERSION_MASK_COMPATIBILITY) == kVESK_KOVA_VERSION_COMPATIBLE;
}
static_assert(kova_version_compatible(kVESK_KOVA_VERSION32));
