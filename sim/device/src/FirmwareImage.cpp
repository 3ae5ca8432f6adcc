/*
 * Builds and checks firmware images for the simulated loader. An image is a header of six
 * little-endian 32-bit words followed by the body: magic, vendor, product, version, body length
 * and body CRC-32. make_firmware_image writes one around a generated body. firmware_image_fault
 * reads the header back and names the first check that fails.
 */
#include "sim/FirmwareImage.h"

#include <array>
#include <cstring>

#include "kova/firmware_loader.h"
#include "sim/KovaModel.h"

namespace sim {

namespace {

// Lookup table for the standard reflected CRC-32, with one entry per byte value, built one bit at
// a time.
std::array<uint32_t, 256> crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

void put32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

uint32_t get32(std::span<const uint8_t> bytes, size_t at) {
  return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
         uint32_t(bytes[at + 3]) << 24;
}

}  // namespace

// Table-driven CRC-32 with an all-ones start and a final inversion, so an empty span gives 0.
uint32_t crc32(std::span<const uint8_t> bytes) {
  static const auto table = crc_table();
  uint32_t c = 0xFFFFFFFF;
  for (uint8_t b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFF;
}

std::vector<uint8_t> make_firmware_image(uint32_t product, uint32_t major, uint32_t minor,
                                         uint32_t body_bytes) {
  std::vector<uint8_t> body(body_bytes);
  // Deterministic filler, so the same arguments always give the same bytes and the same CRC.
  for (uint32_t i = 0; i < body_bytes; ++i) body[i] = uint8_t(i * 7 + (i >> 8) + 0x35);
  std::vector<uint8_t> image;
  image.reserve(kFirmwareImageHeaderBytes + body.size());
  put32(image, kFirmwareImageMagic);
  put32(image, kOrvaneVendorId);
  put32(image, product);
  put32(image, fl_version(major, minor));
  put32(image, body_bytes);
  put32(image, crc32(body));
  image.insert(image.end(), body.begin(), body.end());
  return image;
}

std::string firmware_image_fault(std::span<const uint8_t> image, uint32_t vendor, uint32_t product,
                                 FirmwareImageHeader* header) {
  if (image.size() < kFirmwareImageHeaderBytes) return "shorter than its header";
  FirmwareImageHeader h;
  h.magic = get32(image, 0);
  h.vendor = get32(image, 4);
  h.product = get32(image, 8);
  h.firmware_version = get32(image, 12);
  h.body_length = get32(image, 16);
  h.body_crc = get32(image, 20);
  // The header is handed back once it could be read, even when a later check fails. The checks run
  // in order and the first failure is returned; an empty string means a valid image.
  if (header != nullptr) *header = h;
  if (h.magic != kFirmwareImageMagic) return "no image";
  if (h.vendor != vendor) return "another vendor's image";
  if (h.product != product) return "another product's image";
  const auto body = image.subspan(kFirmwareImageHeaderBytes);
  if (h.body_length != body.size()) return "body length differs";
  if (crc32(body) != h.body_crc) return "body CRC differs";
  return {};
}

}  // namespace sim
