// Configuration ROM layout: where the ROM lies in a node's address space and the directory keys
// the bus driver reads (bus-information block, root and unit directories, textual leaves).
#pragma once

#include <cstdint>

namespace ieee1394 {

inline constexpr uint64_t kConfigRomOffset = 0xFFFF'F000'0400;
inline constexpr uint32_t kConfigRomMaxQuadlets = 256;      // 1 KiB
inline constexpr uint32_t kBusInfoSignature = 0x3133'3934;  // "1394"
inline constexpr uint32_t kBusInfoQuadlets = 5;  // info, "1394", capabilities, guid high, low
inline constexpr uint32_t kRootDirectoryIndex = kBusInfoQuadlets;

// Directory entry: key (type in bits 7-6, id in bits 5-0) in the top byte, 24-bit value below.
// Offset-typed values count quadlets from the entry itself.
inline constexpr uint8_t kKeyVendorId = 0x03;
inline constexpr uint8_t kKeyNodeCapabilities = 0x0C;
inline constexpr uint8_t kKeyUnitSpecId = 0x12;
inline constexpr uint8_t kKeyUnitSwVersion = 0x13;
inline constexpr uint8_t kKeyModelId = 0x17;
inline constexpr uint8_t kKeyTextualDescriptor = 0x81;  // leaf
inline constexpr uint8_t kKeyUnitDirectory = 0xD1;      // directory

constexpr uint8_t entry_key(uint32_t entry) {
  return uint8_t(entry >> 24);
}
constexpr uint32_t entry_value(uint32_t entry) {
  return entry & 0xFFFFFF;
}
// A block header (directory or leaf): length in quadlets after the header, and the CRC.
constexpr uint32_t block_length(uint32_t header) {
  return header >> 16;
}

// What the bus driver keeps of a device's ROM. Plain data: it lives in a device extension.
inline constexpr uint32_t kRomTextChars = 64;
inline constexpr uint32_t kRomUnitDirectoryQuadlets = 32;

struct RomInfo {
  uint32_t bus_info[kBusInfoQuadlets];  // host order
  uint32_t root_header;
  uint64_t guid;
  uint32_t vendor_id;
  uint32_t model_id;
  uint32_t unit_spec_id;
  uint32_t unit_sw_version;
  char vendor_name[kRomTextChars];  // zero-terminated, empty when the ROM has no such leaf
  char model_name[kRomTextChars];
  char unit_name[kRomTextChars];
  uint32_t unit_directory[kRomUnitDirectoryQuadlets];  // header included, host order
  uint32_t unit_directory_quadlets;                    // 0 when there is none
  uint32_t unit_directory_index;                       // quadlet index in the ROM
};

// Reads ROM quadlet `index` (host order); false when the read failed.
using RomReader = bool (*)(void* context, uint32_t index, uint32_t* value);

enum class RomStatus { kOk, kReadFailed, kMalformed };

// Reads the bus-information block, the root directory, the unit directory and the vendor, model
// and unit textual leaves (a leaf is the textual descriptor right after its vendor or model entry).
RomStatus read_config_rom(RomReader read, void* context, RomInfo* info);

}  // namespace ieee1394
