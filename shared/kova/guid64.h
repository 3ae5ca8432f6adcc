// The 64-bit device identifier from quadlets 3 and 4 of the bus-information block.
#pragma once

#include <cstdint>

// Model numbers (bits 22-31 of the low quadlet).
inline constexpr uint32_t kModelTamberlo = 0;
inline constexpr uint32_t kModelQuel = 1;
inline constexpr uint32_t kModelVarnisk = 2;

namespace kova {

// Vendor: bits 63-40. Model: 10 bits, low quadlet >> 22. Serial: low quadlet & 0x3FFFFF.
constexpr uint32_t guid_vendor(uint64_t guid) {
  return uint32_t(guid >> 40);
}
constexpr uint32_t guid_model(uint64_t guid) {
  return (uint32_t(guid) >> 22) & 0x3FF;
}
constexpr uint32_t guid_serial(uint64_t guid) {
  return uint32_t(guid) & 0x3FFFFF;
}
// Bits 39-32 (the chip identifier byte between vendor and model).
constexpr uint32_t guid_chip(uint64_t guid) {
  return uint32_t(guid >> 32) & 0xFF;
}

constexpr uint64_t make_guid(uint32_t vendor, uint32_t chip, uint32_t model, uint32_t serial) {
  return uint64_t(vendor & 0xFFFFFF) << 40 | uint64_t(chip & 0xFF) << 32 |
         uint64_t((model & 0x3FF) << 22 | (serial & 0x3FFFFF));
}
// From the two quadlets as host-order values (quadlet 3 high, quadlet 4 low).
constexpr uint64_t guid_from_quadlets(uint32_t high, uint32_t low) {
  return uint64_t(high) << 32 | low;
}

static_assert(guid_model(make_guid(0xABCDEF, 0x12, 2, 0x3FFFFF)) == 2);
static_assert(guid_serial(make_guid(0xABCDEF, 0x12, 0x3FF, 7)) == 7);
static_assert(guid_vendor(make_guid(0xABCDEF, 0x12, 1, 1)) == 0xABCDEF);

}  // namespace kova
