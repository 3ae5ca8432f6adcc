// The company identifiers the host software knows: the devices' maker and the maker of the chip
// the devices are built on. The 24-bit values stand in every guid (bits 63-40) and in the
// firmware loader's vendor word; the control panel tells the two apart by their low 12 bits,
// which therefore differ.
#pragma once

#include <cstdint>

inline constexpr uint32_t kVendorIdOrvane = 0x0A5C9E;
inline constexpr uint32_t kVendorIdVesk = 0x0B7D14;

static_assert((kVendorIdOrvane & 0xFFF) != (kVendorIdVesk & 0xFFF));
