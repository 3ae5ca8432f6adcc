// Builds a device's configuration ROM: bus-information block, root directory, unit directory and
// the textual leaves naming vendor, model and unit.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sim {

struct RomIdentity {
  uint64_t guid = 0;
  uint32_t vendor_id = 0;        // 24 bits
  uint32_t model_id = 0;         // 24 bits, the ROM's model entry
  uint32_t unit_spec_id = 0;     // 24 bits
  uint32_t unit_sw_version = 0;  // 24 bits
  std::string vendor_name;
  std::string model_name;
  std::string unit_name;  // the model-independent name of the unit's protocol
};

// The CRC-16 that guards every ROM block, over `quadlets` (host-order values).
uint16_t rom_crc16(std::span<const uint32_t> quadlets);

// The ROM as host-order quadlet values (quadlet 0 first).
std::vector<uint32_t> build_config_rom(const RomIdentity& identity);

}  // namespace sim
