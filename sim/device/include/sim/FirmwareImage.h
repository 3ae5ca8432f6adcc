// The firmware image format of the simulated devices: a header of six little-endian words
// {magic, vendor, product, firmware version, body length, CRC-32 of the body}, then the body. An
// image is valid for one product only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sim {

inline constexpr uint32_t kFirmwareImageMagic = 0x5746564B;  // "KVFW"
inline constexpr uint32_t kFirmwareImageHeaderBytes = 24;

struct FirmwareImageHeader {
  uint32_t magic = kFirmwareImageMagic;
  uint32_t vendor = 0;
  uint32_t product = 0;
  uint32_t firmware_version = 0;  // packed as the loader reports it (major bits 28-24, minor 23-20)
  uint32_t body_length = 0;
  uint32_t body_crc = 0;
};

uint32_t crc32(std::span<const uint8_t> bytes);

// A valid image for `product` carrying version major.minor, with a body of `body_bytes` bytes of
// a fixed pattern (the same every time).
std::vector<uint8_t> make_firmware_image(uint32_t product, uint32_t major, uint32_t minor,
                                         uint32_t body_bytes = 4072);

// Why `image` is not a valid image for `vendor`/`product`; empty when it is. `header` receives
// what the header says when there is one.
std::string firmware_image_fault(std::span<const uint8_t> image, uint32_t vendor, uint32_t product,
                                 FirmwareImageHeader* header = nullptr);

}  // namespace sim
