// Which picture stands for a device, from its guid's vendor (low 12 bits of the company
// identifier) and model number.
#pragma once

#include <cstdint>

enum class DeviceIcon { kNone, kChipMaker, kFirstModel, kSecondModel, kThirdModel };

DeviceIcon device_icon(std::uint32_t vendor_low12, std::uint32_t model);
// The vendor and model fields of a guid as the choice reads them.
std::uint32_t guid_vendor_low12(std::uint64_t guid);
std::uint32_t guid_model_number(std::uint64_t guid);
// The icon's XPM picture; null for kNone.
const char* const* device_icon_xpm(DeviceIcon icon);
