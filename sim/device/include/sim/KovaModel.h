// What a simulated Kova device is: its identity (guid, ROM names) and the layout of its register
// space. Presets for the three products; tests build custom layouts from the same records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/guid64.h"
#include "kova/registers.h"
#include "sim/ConfigRom.h"
#include "sim/RegisterSpace.h"

namespace sim {

// The vendor number in every Orvane guid and ROM.
inline constexpr uint32_t kOrvaneVendorId = 0x0A5C9E;
inline constexpr uint32_t kKovaChipId = 0x01;
inline constexpr uint32_t kKovaUnitSwVersion = 0x000001;

struct KovaIdentity {
  std::string vendor_name = "Orvane";
  std::string model_name;          // e.g. "Tamberlo"
  std::string unit_name = "Kova";  // the name every model shares
  uint32_t vendor_id = kOrvaneVendorId;
  uint32_t chip = kKovaChipId;
  uint32_t model = 0;   // 10-bit model number in the guid
  uint32_t serial = 0;  // 22 bits

  uint64_t guid() const { return kova::make_guid(vendor_id, chip, model, serial); }
  RomIdentity rom() const;
};

struct KovaStream {
  uint32_t audio_channels = 0;
  uint32_t midi_ports = 0;
  std::vector<std::string> channel_names;  // audio_channels names
  uint32_t ac3_caps = 0;                   // RX entries only
  uint32_t iso_channel = kKovaIsoChannelNone;
};

struct KovaLayout {
  std::string nickname;
  uint32_t clock_caps = 0;
  std::vector<std::string> clock_source_names;  // empty = the 13 default names
  uint32_t clock_select = kova::clock_select(kVESK_KOVA_CLOCK_INTERNAL, kVESK_KOVA_RATE_48K);
  uint32_t status = 0;
  uint32_t ext_status = 0;
  uint32_t sample_rate = 48000;
  std::vector<KovaStream> tx;
  std::vector<KovaStream> rx;

  // Sizes as the device reports them (and maps): a short global section or short entries leave
  // out the fields beyond them.
  uint32_t global_quadlets = kKovaGlobalQuadlets;
  uint32_t tx_entry_quadlets = kKovaEntryQuadlets;
  uint32_t rx_entry_quadlets = kKovaEntryQuadlets;
  // Section placement in quadlets from the register base; 0 = right after the previous one.
  uint32_t global_offset = 0;
  uint32_t tx_offset = 0;
  uint32_t rx_offset = 0;
};

struct KovaModel {
  KovaIdentity identity;
  KovaLayout layout;
};

// "tamberlo", "quel", "varnisk". `instance` makes the serial unique among devices of one model.
std::optional<KovaModel> kova_preset(std::string_view name, uint32_t instance = 0);
const std::vector<std::string>& kova_preset_names();

// The register space a layout describes: section table, global section and stream sections.
RegisterSpace build_register_space(const KovaLayout& layout);
// The section table the builder places for `layout`.
KOVA_SECTIONS place_sections(const KovaLayout& layout);

}  // namespace sim
