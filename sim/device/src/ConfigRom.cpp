#include "sim/ConfigRom.h"

#include "ieee1394/config_rom.h"

namespace sim {

namespace {

using namespace ieee1394;

// Bus options of a node that is isochronous-capable and cycle-master-capable, with an 8-bit cycle
// clock accuracy of 100 ppm, 512-byte async payloads and S400 links.
constexpr uint32_t kBusOptions = 0x6064'8002;
constexpr uint32_t kNodeCapabilities = 0x0083C0;

// ROM text: first character in the most significant byte, zero padded.
std::vector<uint32_t> text_quadlets(const std::string& text) {
  std::vector<uint32_t> q((text.size() + 3) / 4, 0);
  for (size_t i = 0; i < text.size(); ++i)
    q[i / 4] |= uint32_t(uint8_t(text[i])) << (24 - 8 * (i % 4));
  return q;
}

// A block: header (length, CRC) followed by its quadlets.
void append_block(std::vector<uint32_t>& rom, const std::vector<uint32_t>& body) {
  rom.push_back(uint32_t(body.size()) << 16 | rom_crc16(body));
  rom.insert(rom.end(), body.begin(), body.end());
}

std::vector<uint32_t> leaf_body(const std::string& text) {
  std::vector<uint32_t> body = {0, 0};  // descriptor type/specifier, width/charset/language
  const auto t = text_quadlets(text);
  body.insert(body.end(), t.begin(), t.end());
  return body;
}

constexpr uint32_t entry(uint8_t key, uint32_t value) {
  return uint32_t(key) << 24 | (value & 0xFFFFFF);
}

}  // namespace

uint16_t rom_crc16(std::span<const uint32_t> quadlets) {
  uint32_t crc = 0;
  for (uint32_t data : quadlets) {
    for (int shift = 28; shift >= 0; shift -= 4) {
      const uint32_t sum = ((crc >> 12) ^ (data >> shift)) & 0xF;
      crc = (crc << 4) ^ (sum << 12) ^ (sum << 5) ^ sum;
    }
    crc &= 0xFFFF;
  }
  return uint16_t(crc);
}

std::vector<uint32_t> build_config_rom(const RomIdentity& id) {
  const std::vector<uint32_t> vendor_leaf = leaf_body(id.vendor_name);
  const std::vector<uint32_t> model_leaf = leaf_body(id.model_name);
  const std::vector<uint32_t> unit_leaf = leaf_body(id.unit_name);

  // Layout by index: bus info 0-4, root directory at 5 (6 entries), unit directory (5 entries),
  // then the vendor, model and unit leaves.
  constexpr uint32_t kRootEntries = 6;
  constexpr uint32_t kUnitEntries = 5;
  const uint32_t root = kRootDirectoryIndex;
  const uint32_t unit = root + 1 + kRootEntries;
  const uint32_t vendor_at = unit + 1 + kUnitEntries;
  const uint32_t model_at = vendor_at + 1 + uint32_t(vendor_leaf.size());
  const uint32_t unit_name_at = model_at + 1 + uint32_t(model_leaf.size());
  // Offset of `target` as seen from entry `n` of the directory at `dir`.
  auto from = [](uint32_t dir, uint32_t n, uint32_t target) { return target - (dir + 1 + n); };

  std::vector<uint32_t> rom = {0, kBusInfoSignature, kBusOptions, uint32_t(id.guid >> 32),
                               uint32_t(id.guid)};
  append_block(
      rom,
      {entry(kKeyVendorId, id.vendor_id), entry(kKeyTextualDescriptor, from(root, 1, vendor_at)),
       entry(kKeyNodeCapabilities, kNodeCapabilities), entry(kKeyModelId, id.model_id),
       entry(kKeyTextualDescriptor, from(root, 4, model_at)),
       entry(kKeyUnitDirectory, from(root, 5, unit))});
  append_block(
      rom,
      {entry(kKeyUnitSpecId, id.unit_spec_id), entry(kKeyUnitSwVersion, id.unit_sw_version),
       entry(kKeyTextualDescriptor, from(unit, 2, unit_name_at)), entry(kKeyModelId, id.model_id),
       entry(kKeyTextualDescriptor, from(unit, 4, model_at))});
  append_block(rom, vendor_leaf);
  append_block(rom, model_leaf);
  append_block(rom, unit_leaf);

  // Bus-information block: 4 quadlets of bus info, the CRC over the whole ROM after quadlet 0.
  const uint32_t crc_length = uint32_t(rom.size() - 1);
  rom[0] = 4u << 24 | crc_length << 16 |
           rom_crc16(std::span<const uint32_t>(rom).subspan(1, crc_length));
  return rom;
}

}  // namespace sim
