/*
 * Maps a device's vendor and model to an icon kind, and that kind to its XPM picture; the guid
 * helpers pull out the two fields the mapping reads.
 */
#include "device_icon.h"

#include "images.h"
#include "kova/guid64.h"
#include "kova/vendors.h"

DeviceIcon device_icon(std::uint32_t vendor_low12, std::uint32_t model) {
  // Only the low 12 bits of each vendor id are compared, the same field guid_vendor_low12
  // extracts.
  if (vendor_low12 == (kVendorIdVesk & 0xFFF)) return DeviceIcon::kChipMaker;
  if (vendor_low12 != (kVendorIdOrvane & 0xFFF)) return DeviceIcon::kNone;
  switch (model) {
    case kModelTamberlo: return DeviceIcon::kFirstModel;
    case kModelQuel: return DeviceIcon::kSecondModel;
    case kModelVarnisk:
    // Model number 3 also gets the third picture.
    case 3: return DeviceIcon::kThirdModel;
    default: return DeviceIcon::kNone;
  }
}

// Bits 40 to 51 of the guid.
std::uint32_t guid_vendor_low12(std::uint64_t guid) { return std::uint32_t(guid >> 40) & 0xFFF; }
std::uint32_t guid_model_number(std::uint64_t guid) { return kova::guid_model(guid); }

const char* const* device_icon_xpm(DeviceIcon icon) {
  switch (icon) {
    case DeviceIcon::kChipMaker: return kChipMakerIconXpm;
    case DeviceIcon::kFirstModel: return kFirstModelIconXpm;
    case DeviceIcon::kSecondModel: return kSecondModelIconXpm;
    case DeviceIcon::kThirdModel: return kThirdModelIconXpm;
    case DeviceIcon::kNone: break;
  }
  return nullptr;
}
