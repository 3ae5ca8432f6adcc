// What a simulated Kova device is: its identity (guid, ROM names) and the layout of its register
// space. Presets for the three products; tests build custom layouts from the same records.
#pragma once

#include <array>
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

// Which stream section: TX holds the streams the device transmits, RX those it receives.
enum class StreamDirection : uint8_t { kTx, kRx };

struct KovaStream {
  uint32_t audio_channels = 0;
  uint32_t midi_ports = 0;
  std::vector<std::string> channel_names;  // audio_channels names
  // The `channel_names` field exactly as these bytes (KOVA_TEXT, nothing added, cut at 256
  // bytes, zero padded), for lists that are malformed on purpose; set, it replaces the list
  // built from `channel_names`.
  std::optional<std::string> names_text;
  uint32_t ac3_caps = 0;  // RX entries only
  uint32_t iso_channel = kKovaIsoChannelNone;
  // What the host writes; a device starts with these.
  uint32_t speed = 2;        // TX entries only: S400
  uint32_t start_index = 0;  // RX entries only
  uint32_t ac3_enable = 0;   // RX entries only
};

// The same entries as far as the device sets them: the fields the host writes (`iso_channel`,
// `speed`, `start_index`, `ac3_enable`) are not compared.
bool same_streams(const std::vector<KovaStream>& a, const std::vector<KovaStream>& b);

// The rate bands a device's stream layout follows: 32-48, 88.2-96 and 176.4-192 kHz.
enum class RateBand : uint8_t { kLow, kMid, kHigh };
inline constexpr size_t kRateBands = 3;
// The band of rate index 0..6; nullopt for any other index.
std::optional<RateBand> rate_band(uint32_t rate_index);

// The stream entries of both sections at one rate band.
struct KovaStreams {
  std::vector<KovaStream> tx;
  std::vector<KovaStream> rx;
};

struct KovaLayout {
  // Up to 64 characters; one of 64 fills the field and has no zero byte.
  std::string nickname;
  uint32_t clock_caps = 0;
  std::vector<std::string> clock_source_names;         // empty = the 13 default names
  std::optional<std::string> clock_source_names_text;  // raw field bytes, as KovaStream::names_text
  uint32_t clock_select = kova::clock_select(kVESK_KOVA_CLOCK_INTERNAL, kVESK_KOVA_RATE_48K);
  uint32_t status = 0;
  uint32_t ext_status = 0;
  uint32_t sample_rate = 48000;
  // The entries at power-on (the band of `clock_select`'s rate).
  std::vector<KovaStream> tx;
  std::vector<KovaStream> rx;
  // The entries at the bands where they differ from `tx` and `rx`: once its clock runs in another
  // band, the device rewrites each section whose entries differ and tells its owner. The sections
  // are mapped for the most entries any band has.
  std::array<std::optional<KovaStreams>, kRateBands> bands;
  // The `count` each section reports (any value, 0xFFFFFFFF included); unset = the number of
  // entries. The listed entries are mapped either way.
  std::optional<uint32_t> tx_count;
  std::optional<uint32_t> rx_count;

  // Sizes as the device reports them (and maps): a short global section or short entries leave
  // out the fields beyond them.
  uint32_t global_quadlets = kKovaGlobalQuadlets;
  uint32_t tx_entry_quadlets = kKovaEntryQuadlets;
  uint32_t rx_entry_quadlets = kKovaEntryQuadlets;
  // Section placement in quadlets from the register base; 0 = right after the previous one.
  uint32_t global_offset = 0;
  uint32_t tx_offset = 0;
  uint32_t rx_offset = 0;
  // The firmware loader's register block at 0x100000 (a device without it cannot be created by
  // the library).
  bool firmware_loader = true;
};

struct KovaModel {
  KovaIdentity identity;
  KovaLayout layout;
};

// The entries of `layout` at `band`: its own for that band, else the power-on ones.
KovaStreams streams_at(const KovaLayout& layout, RateBand band);
// The most entries a section of `direction` holds at any band: what the section maps.
size_t mapped_entries(const KovaLayout& layout, StreamDirection direction);

// "tamberlo", "quel", "varnisk". `instance` makes the serial unique among devices of one model.
std::optional<KovaModel> kova_preset(std::string_view name, uint32_t instance = 0);
const std::vector<std::string>& kova_preset_names();

// The register space a layout describes: section table, global section and stream sections.
RegisterSpace build_register_space(const KovaLayout& layout);
// The section table the builder places for `layout`.
KOVA_SECTIONS place_sections(const KovaLayout& layout);

// A whole stream section at `section_offset` (quadlets) written from `streams`: `count` (unset:
// the number of entries), entry size and entries; entries past them are left as they were.
void write_stream_section(RegisterSpace& space, StreamDirection direction, uint32_t section_offset,
                          uint32_t entry_quadlets, const std::vector<KovaStream>& streams,
                          std::optional<uint32_t> count = std::nullopt);
// Entry `index` of the stream section at `section_offset` (quadlets) with entries of
// `entry_quadlets`: written from `stream` (fields beyond the entry size left out), or read back
// (the names as the list holds them, `names_text` unset).
void write_stream_entry(RegisterSpace& space, StreamDirection direction, uint32_t section_offset,
                        uint32_t entry_quadlets, uint32_t index, const KovaStream& stream);
KovaStream read_stream_entry(const RegisterSpace& space, StreamDirection direction,
                             uint32_t section_offset, uint32_t entry_quadlets, uint32_t index);

}  // namespace sim
