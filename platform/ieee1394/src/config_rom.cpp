// Parses a configuration ROM as the bus driver reads it, quadlet by quadlet.
#include "ieee1394/config_rom.h"

#include <bitset>
#include <cstring>

namespace ieee1394 {

namespace {

constexpr uint32_t kMaxDirectoryEntries = 64;

// Each quadlet is a bus transaction: one read twice (the root header, the unit directory) comes
// from the cache.
struct Reader {
  RomReader read;
  void* context;
  RomStatus status = RomStatus::kOk;
  uint32_t cache[kConfigRomMaxQuadlets] = {};
  std::bitset<kConfigRomMaxQuadlets> cached{};

  bool get(uint32_t index, uint32_t* value) {
    if (status != RomStatus::kOk) return false;
    if (index >= kConfigRomMaxQuadlets) {
      status = RomStatus::kMalformed;
      return false;
    }
    if (!cached[index]) {
      if (!read(context, index, &cache[index])) {
        status = RomStatus::kReadFailed;
        return false;
      }
      cached[index] = true;
    }
    *value = cache[index];
    return true;
  }
};

// A textual descriptor leaf: header, descriptor type, language, then ASCII with the first
// character in the most significant byte.
void read_text_leaf(Reader& r, uint32_t index, char (&out)[kRomTextChars]) {
  uint32_t header = 0;
  if (!r.get(index, &header)) return;
  const uint32_t length = block_length(header);
  size_t n = 0;
  for (uint32_t q = 3; q <= length && n + 1 < kRomTextChars; ++q) {
    uint32_t value = 0;
    if (!r.get(index + q, &value)) return;
    for (int shift = 24; shift >= 0 && n + 1 < kRomTextChars; shift -= 8) {
      const char c = char(value >> shift & 0xFF);
      if (c == '\0') {
        out[n] = '\0';
        return;
      }
      out[n++] = c;
    }
  }
  out[n] = '\0';
}

// Walks the directory at `index`: the vendor and model values and the leaf that follows each,
// unit spec and version, and the first unit directory (returned).
uint32_t read_directory(Reader& r, uint32_t index, RomInfo* info, bool root) {
  uint32_t header = 0;
  if (!r.get(index, &header)) return 0;
  const uint32_t entries = block_length(header);
  if (entries > kMaxDirectoryEntries) {
    r.status = RomStatus::kMalformed;
    return 0;
  }
  uint8_t previous = 0;
  uint32_t unit = 0;
  for (uint32_t n = 1; n <= entries; ++n) {
    uint32_t e = 0;
    if (!r.get(index + n, &e)) return 0;
    const uint8_t key = entry_key(e);
    const uint32_t value = entry_value(e);
    switch (key) {
      case kKeyVendorId:
        info->vendor_id = value;
        break;
      case kKeyModelId:
        info->model_id = value;
        break;
      case kKeyUnitSpecId:
        info->unit_spec_id = value;
        break;
      case kKeyUnitSwVersion:
        info->unit_sw_version = value;
        break;
      case kKeyUnitDirectory:
        if (root && unit == 0) unit = index + n + value;
        break;
      case kKeyTextualDescriptor:
        if (previous == kKeyVendorId && root)
          read_text_leaf(r, index + n + value, info->vendor_name);
        if (previous == kKeyModelId && info->model_name[0] == '\0')
          read_text_leaf(r, index + n + value, info->model_name);
        if (previous == kKeyUnitSwVersion) read_text_leaf(r, index + n + value, info->unit_name);
        break;
      default:
        break;
    }
    previous = key;
  }
  return unit;
}

}  // namespace

RomStatus read_config_rom(RomReader read, void* context, RomInfo* info) {
  std::memset(info, 0, sizeof(*info));
  Reader r{read, context};
  for (uint32_t i = 0; i < kBusInfoQuadlets; ++i)
    if (!r.get(i, &info->bus_info[i])) return r.status;
  // A ROM whose first quadlet gives no bus-information block (a minimal ROM) names no guid.
  if (info->bus_info[0] >> 24 != kBusInfoQuadlets - 1 || info->bus_info[1] != kBusInfoSignature)
    return RomStatus::kMalformed;
  info->guid = uint64_t(info->bus_info[3]) << 32 | info->bus_info[4];
  if (!r.get(kRootDirectoryIndex, &info->root_header)) return r.status;

  const uint32_t unit = read_directory(r, kRootDirectoryIndex, info, true);
  if (r.status == RomStatus::kOk && unit != 0) {
    read_directory(r, unit, info, false);
    uint32_t header = 0;
    if (r.get(unit, &header)) {
      const uint32_t quadlets = block_length(header) + 1;
      if (quadlets > kRomUnitDirectoryQuadlets) return RomStatus::kMalformed;
      for (uint32_t i = 0; i < quadlets; ++i)
        if (!r.get(unit + i, &info->unit_directory[i])) return r.status;
      info->unit_directory_quadlets = quadlets;
      info->unit_directory_index = unit;
    }
  }
  return r.status;
}

}  // namespace ieee1394
