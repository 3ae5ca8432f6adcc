/*
 * Builds the preset device models (identity, clock capabilities and stream lists for each rate
 * band) and turns a layout into a register space holding a section table, a global section and TX
 * and RX stream sections. place_sections lays the sections end to end unless the layout fixes an
 * offset, and build_register_space maps them, writes the table and global fields, then hands each
 * direction to write_stream_section, which writes the header and calls write_stream_entry per
 * stream. read_stream_entry reads an entry back the same way, treating any field beyond the entry
 * size as zero. A band without its own streams uses the layout's base tx and rx lists, as
 * streams_at shows.
 */
#include "sim/KovaModel.h"

#include <algorithm>
#include <array>
#include <bit>

#include "ieee1394/config_rom.h"
#include "kova/firmware_loader.h"

namespace sim {

namespace {

// Counts up from `first`: ("Analog ", 1, 8) gives "Analog 1" through "Analog 8", and a count of 0
// gives an empty list.
std::vector<std::string> numbered(const char* prefix, uint32_t first, uint32_t count) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < count; ++i) names.push_back(prefix + std::to_string(first + i));
  return names;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The channel count is taken from the names, so the two cannot disagree.
KovaStream stream(std::vector<std::string> names, uint32_t midi_ports, uint32_t ac3_caps = 0) {
  KovaStream s;
  s.audio_channels = uint32_t(names.size());
  s.midi_ports = midi_ports;
  s.channel_names = std::move(names);
  s.ac3_caps = ac3_caps;
  return s;
}

// Sets one bit per index: bits({0, 2}) gives 0b101, which is 5.
constexpr uint32_t bits(std::initializer_list<uint32_t> indices) {
  uint32_t mask = 0;
  for (uint32_t i : indices) mask |= 1u << i;
  return mask;
}

// Leaves every band empty, so streams_at falls back to the base single-stream lists at every rate.
KovaModel tamberlo() {
  KovaModel m;
  m.identity.model_name = "Tamberlo";
  m.identity.model = kModelTamberlo;
  m.identity.serial = 0x001100;
  m.layout.nickname = "Tamberlo";
  m.layout.clock_caps =
      kova::clock_caps(bits({kVESK_KOVA_RATE_32K, kVESK_KOVA_RATE_44K1, kVESK_KOVA_RATE_48K,
                             kVESK_KOVA_RATE_88K2, kVESK_KOVA_RATE_96K}),
                       bits({kVESK_KOVA_CLOCK_AES1, kVESK_KOVA_CLOCK_ADAT,
                             kVESK_KOVA_CLOCK_WORD_CLOCK, kVESK_KOVA_CLOCK_INTERNAL}));
  m.layout.tx = {stream(numbered("Analog ", 1, 8), 1)};
  m.layout.rx = {stream(numbered("Analog ", 1, 8), 1)};
  return m;
}

// Ports that carry 8 channels at single rates and fewer at higher ones (ADAT, TDIF): each wire
// channel carries `per` of the port's channels interleaved, and is named after them ("ADAT A1/2"
// at double rates, "ADAT A1-4" at quad rates).
std::vector<std::string> multiplexed(const std::string& prefix, uint32_t per) {
  // Single rates name each of the eight channels. With per 2, first runs 1, 3, 5, 7 and gives
  // "ADAT 1/2" to "ADAT 7/8". With per 4 it gives "ADAT 1-4" and "ADAT 5-8".
  if (per == 1) return numbered(prefix.c_str(), 1, 8);
  std::vector<std::string> names;
  const char* joint = per == 2 ? "/" : "-";
  for (uint32_t first = 1; first <= 8; first += per)
    names.push_back(prefix + std::to_string(first) + joint + std::to_string(first + per - 1));
  return names;
}

// Channels a port carries per band: all at single rates, half at double, a quarter at quad.
constexpr uint32_t kPerWireChannel[kRateBands] = {1, 2, 4};

KovaModel quel() {
  KovaModel m;
  m.identity.model_name = "Quel";
  m.identity.model = kModelQuel;
  m.identity.serial = 0x002200;
  m.layout.nickname = "Quel";
  // The one model without MIDI.
  m.layout.clock_caps = kova::clock_caps(
      kVESK_KOVA_RATE_CAPS_MASK,
      bits({kVESK_KOVA_CLOCK_AES1, kVESK_KOVA_CLOCK_AES2, kVESK_KOVA_CLOCK_AES_ANY,
            kVESK_KOVA_CLOCK_ADAT, kVESK_KOVA_CLOCK_WORD_CLOCK, kVESK_KOVA_CLOCK_INTERNAL}));
  // Its converters and its coaxial S/PDIF run at every rate; the ADAT port multiplexes.
  for (size_t band = 0; band < kRateBands; ++band) {
    // At band 0 this is 8 analog plus 8 ADAT names, so 16 channels; at band 2 (per 4) it is 8 plus
    // 2, so 10.
    const auto analog_adat =
        joined(numbered("Analog ", 1, 8), multiplexed("ADAT ", kPerWireChannel[band]));
    KovaStreams streams;
    streams.tx = {stream(analog_adat, 0), stream({"S/PDIF L", "S/PDIF R"}, 0)};
    streams.rx = {stream(analog_adat, 0), stream({"S/PDIF L", "S/PDIF R"}, 0, 0x3)};
    // Band 0 goes into the base lists and bands[0] stays empty, which makes streams_at use tx and
    // rx for it.
    if (band == 0) {
      m.layout.tx = streams.tx;
      m.layout.rx = streams.rx;
    } else {
      m.layout.bands[band] = std::move(streams);
    }
  }
  return m;
}

KovaModel varnisk() {
  KovaModel m;
  m.identity.model_name = "Varnisk";
  m.identity.model = kModelVarnisk;
  m.identity.serial = 0x003300;
  m.layout.nickname = "Varnisk";
  // The source mask has 13 bits set, one for each of the thirteen names below.
  m.layout.clock_caps = kova::clock_caps(kVESK_KOVA_RATE_CAPS_MASK, 0x1FFF);
  // Its own names for the sources, so that a host shows what the clock master reports.
  m.layout.clock_source_names = {"AES 1/2", "AES 3/4", "AES 5/6",    "AES 7/8", "AES Any",
                                 "ADAT A",  "TDIF",    "Word Clock", "ARX 1",   "ARX 2",
                                 "ARX 3",   "ARX 4",   "Internal"};
  // Half its line converters run at quad rates, and TDIF stops there; the ADAT and TDIF ports
  // multiplex; AES carries every rate.
  for (size_t band = 0; band < kRateBands; ++band) {
    const uint32_t per = kPerWireChannel[band];
    // 16 line channels at bands 0 and 1, and only 8 at band 2.
    const auto line = numbered("Line ", 1, band == 2 ? 8 : 16);
    const auto adat = joined(multiplexed("ADAT A", per), multiplexed("ADAT B", per));
    KovaStreams streams;
    streams.tx = {stream(line, 2), stream(adat, 0)};
    streams.rx = {stream(line, 2), stream(adat, 0), stream(numbered("AES ", 1, 8), 0, 0xFF)};
    // TDIF exists only below band 2, so band 2 has three RX entries against four elsewhere;
    // mapped_entries sizes the RX section for four.
    if (band != 2) streams.rx.push_back(stream(multiplexed("TDIF ", per), 0));
    if (band == 0) {
      m.layout.tx = streams.tx;
      m.layout.rx = streams.rx;
    } else {
      m.layout.bands[band] = std::move(streams);
    }
  }
  return m;
}

// Writes into one section, leaving out whatever lies beyond its reported size.
class SectionWriter {
 public:
  // Offsets and sizes arrive in quadlets and are kept in bytes.
  SectionWriter(RegisterSpace& space, uint32_t offset_quadlets, uint32_t size_quadlets)
      : space_(space), base_(4 * offset_quadlets), size_bytes_(4 * size_quadlets) {}

  void put(uint32_t byte, uint32_t value) {
    // A write that would end past the section is dropped silently. With a size of 2 quadlets, only
    // bytes 0 and 4 land.
    if (byte + 4 <= size_bytes_) space_.set(base_ + byte, value);
  }
  void put_run(uint32_t byte, std::span<const uint32_t> values) {
    for (size_t i = 0; i < values.size(); ++i) put(byte + uint32_t(4 * i), values[i]);
  }

 private:
  RegisterSpace& space_;
  uint32_t base_;
  uint32_t size_bytes_;
};

// KOVA_TEXT bytes as given: no terminator or separator added, cut at the field's end.
template <size_t N>
std::array<uint32_t, N> raw_text(std::string_view bytes) {
  // The field starts zeroed, so a short string leaves zeros after it, and a long one stops at 4 *
  // N bytes, which is 64 bytes for N = 16.
  std::array<uint32_t, N> field{};
  for (size_t i = 0; i < bytes.size() && i < 4 * N; ++i) kova::set_text_char(field, i, bytes[i]);
  return field;
}

template <size_t N>
std::array<uint32_t, N> name_list(const std::vector<std::string>& names,
                                  const std::optional<std::string>& raw) {
  // Raw text, when set, replaces the name list entirely.
  if (raw) return raw_text<N>(*raw);
  std::vector<std::string_view> views(names.begin(), names.end());
  std::array<uint32_t, N> field{};
  // A list that does not fit is left empty: a custom layout asked for more than the field holds.
  kova::pack_text_list(views, field);
  return field;
}

// Byte offset of field `tx_field` / `rx_field` within an entry of `direction`.
constexpr uint32_t field(StreamDirection direction, uint32_t tx_field, uint32_t rx_field) {
  // For kTx this picks `tx_field`; for anything else it picks `rx_field`.
  return direction == StreamDirection::kTx ? tx_field : rx_field;
}

// Two header quadlets (count and entry size) followed by the entries. For example, 3 entries of 10
// quadlets give 32.
uint32_t stream_section_quadlets(size_t count, uint32_t entry_quadlets) {
  return uint32_t(2 + count * entry_quadlets);
}

}  // namespace

RomIdentity KovaIdentity::rom() const {
  RomIdentity r;
  r.guid = guid();
  r.vendor_id = vendor_id;
  // The chip goes in the upper 16 bits and the model in the lower 16.
  r.model_id = chip << 16 | model;
  r.unit_spec_id = vendor_id;
  r.unit_sw_version = kKovaUnitSwVersion;
  r.vendor_name = vendor_name;
  r.model_name = model_name;
  r.unit_name = unit_name;
  return r;
}

std::optional<KovaModel> kova_preset(std::string_view name, uint32_t instance) {
  std::optional<KovaModel> m;
  if (name == "tamberlo") m = tamberlo();
  if (name == "quel") m = quel();
  if (name == "varnisk") m = varnisk();
  // The instance is added to the preset serial and masked to 22 bits, so quel instance 1 gets
  // 0x002201. An unknown name leaves m empty and returns nullopt.
  if (m) m->identity.serial = (m->identity.serial + instance) & 0x3FFFFF;
  return m;
}

const std::vector<std::string>& kova_preset_names() {
  static const std::vector<std::string> names = {"tamberlo", "quel", "varnisk"};
  return names;
}

bool same_streams(const std::vector<KovaStream>& a, const std::vector<KovaStream>& b) {
  auto same = [](const KovaStream& x, const KovaStream& y) {
    return x.audio_channels == y.audio_channels && x.midi_ports == y.midi_ports &&
           x.channel_names == y.channel_names && x.names_text == y.names_text &&
           x.ac3_caps == y.ac3_caps;
  };
  // The four-iterator form makes lists of different lengths compare unequal. iso_channel,
  // start_index, speed and ac3_enable are not compared.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), same);
}

// Relies on the rate indices being ordered: up to 48K is low, up to 96K is mid, up to 192K is
// high, and anything higher has no band.
std::optional<RateBand> rate_band(uint32_t rate_index) {
  if (rate_index <= kVESK_KOVA_RATE_48K) return RateBand::kLow;
  if (rate_index <= kVESK_KOVA_RATE_96K) return RateBand::kMid;
  if (rate_index <= kVESK_KOVA_RATE_192K) return RateBand::kHigh;
  return std::nullopt;
}

KovaStreams streams_at(const KovaLayout& layout, RateBand band) {
  const auto& own = layout.bands[size_t(band)];
  // Returns a copy; a band with no streams of its own gets the base lists.
  return own ? *own : KovaStreams{layout.tx, layout.rx};
}

size_t mapped_entries(const KovaLayout& layout, StreamDirection direction) {
  const bool tx = direction == StreamDirection::kTx;
  // Takes the largest count over the base list and every band's own list, so one section size fits
  // whichever band is active.
  size_t most = (tx ? layout.tx : layout.rx).size();
  for (const auto& band : layout.bands)
    if (band) most = std::max(most, (tx ? band->tx : band->rx).size());
  return most;
}

KOVA_SECTIONS place_sections(const KovaLayout& layout) {
  KOVA_SECTIONS s{};
  // A zero offset means placed automatically: global follows the section table, TX follows global
  // and RX follows TX.
  s.global_offset = layout.global_offset ? layout.global_offset : kKovaSectionsQuadlets;
  s.global_size = layout.global_quadlets;
  s.tx_offset = layout.tx_offset ? layout.tx_offset : s.global_offset + s.global_size;
  s.tx_size = stream_section_quadlets(mapped_entries(layout, StreamDirection::kTx),
                                      layout.tx_entry_quadlets);
  s.rx_offset = layout.rx_offset ? layout.rx_offset : s.tx_offset + s.tx_size;
  s.rx_size = stream_section_quadlets(mapped_entries(layout, StreamDirection::kRx),
                                      layout.rx_entry_quadlets);
  return s;
}

RegisterSpace build_register_space(const KovaLayout& layout) {
  const KOVA_SECTIONS s = place_sections(layout);
  RegisterSpace space;
  // The section table sits at address 0, and the firmware loader registers are mapped only when
  // the layout has one.
  space.map(0, kKovaSectionsQuadlets);
  space.map(4 * s.global_offset, s.global_size);
  space.map(4 * s.tx_offset, s.tx_size);
  space.map(4 * s.rx_offset, s.rx_size);
  if (layout.firmware_loader) space.map(kVESK_KOVA_FL_BASE, kFlRegistersQuadlets);
  // std::bit_cast compiles only when KOVA_SECTIONS is exactly kKovaSectionsQuadlets quadlets in
  // size.
  space.set_run(0, std::bit_cast<std::array<uint32_t, kKovaSectionsQuadlets>>(s));

  SectionWriter global(space, s.global_offset, s.global_size);
  // The 64-bit no-owner value is split into two quadlets, high half first.
  global.put(kKovaGlobalOwner, uint32_t(kVESK_KOVA_NO_OWNER >> 32));
  global.put(kKovaGlobalOwner + 4, uint32_t(kVESK_KOVA_NO_OWNER));
  global.put_run(kKovaGlobalNickname, raw_text<16>(layout.nickname));
  global.put(kKovaGlobalClockSelect, layout.clock_select);
  // Streams start disabled.
  global.put(kKovaGlobalStreamEnable, 0);
  global.put(kKovaGlobalStatus, layout.status);
  global.put(kKovaGlobalExtStatus, layout.ext_status);
  global.put(kKovaGlobalSampleRate, layout.sample_rate);
  global.put(kKovaGlobalClockCaps, layout.clock_caps);
  std::vector<std::string> sources = layout.clock_source_names;
  // Without the layout's own source names, the standard list is used. Varnisk supplies its own.
  if (sources.empty())
    sources.assign(std::begin(kVESK_KOVA_CLOCK_NAMES), std::end(kVESK_KOVA_CLOCK_NAMES));
  global.put_run(kKovaGlobalClockSourceNames,
                 name_list<64>(sources, layout.clock_source_names_text));

  // Only the base tx and rx lists are written here, and a layout count, when set, is reported in
  // place of the list size.
  write_stream_section(space, StreamDirection::kTx, s.tx_offset, layout.tx_entry_quadlets,
                       layout.tx, layout.tx_count);
  write_stream_section(space, StreamDirection::kRx, s.rx_offset, layout.rx_entry_quadlets,
                       layout.rx, layout.rx_count);
  return space;
}

void write_stream_section(RegisterSpace& space, StreamDirection direction, uint32_t section_offset,
                          uint32_t entry_quadlets, const std::vector<KovaStream>& streams,
                          std::optional<uint32_t> count) {
  // Limited to the 2 header quadlets; each entry gets its own writer in write_stream_entry.
  SectionWriter section(space, section_offset, 2);
  section.put(0, count.value_or(uint32_t(streams.size())));
  section.put(4, entry_quadlets);
  for (size_t i = 0; i < streams.size(); ++i)
    write_stream_entry(space, direction, section_offset, entry_quadlets, uint32_t(i), streams[i]);
}

void write_stream_entry(RegisterSpace& space, StreamDirection direction, uint32_t section_offset,
                        uint32_t entry_quadlets, uint32_t index, const KovaStream& s) {
  // Entry `index` starts after the two header quadlets, at section_offset + 2 + index *
  // entry_quadlets. Fields past entry_quadlets are dropped, so a small entry size cuts off the
  // names.
  SectionWriter entry(space, section_offset + 2 + index * entry_quadlets, entry_quadlets);
  // iso_channel, speed and channel_names use KOVA_TX_ENTRY offsets whatever the direction.
  entry.put(offsetof(KOVA_TX_ENTRY, iso_channel), s.iso_channel);
  entry.put(field(direction, offsetof(KOVA_TX_ENTRY, audio_channels),
                  offsetof(KOVA_RX_ENTRY, audio_channels)),
            s.audio_channels);
  entry.put(
      field(direction, offsetof(KOVA_TX_ENTRY, midi_ports), offsetof(KOVA_RX_ENTRY, midi_ports)),
      s.midi_ports);
  if (direction == StreamDirection::kRx) {
    entry.put(offsetof(KOVA_RX_ENTRY, start_index), s.start_index);
    entry.put(offsetof(KOVA_RX_ENTRY, ac3_caps), s.ac3_caps);
    entry.put(offsetof(KOVA_RX_ENTRY, ac3_enable), s.ac3_enable);
  } else {
    entry.put(offsetof(KOVA_TX_ENTRY, speed), s.speed);
  }
  entry.put_run(offsetof(KOVA_TX_ENTRY, channel_names),
                name_list<64>(s.channel_names, s.names_text));
}

KovaStream read_stream_entry(const RegisterSpace& space, StreamDirection direction,
                             uint32_t section_offset, uint32_t entry_quadlets, uint32_t index) {
  const uint32_t base = kova::stream_entry_bytes(section_offset, entry_quadlets, index);
  auto get = [&](uint32_t byte) {
    // A field past the entry size reads as 0, matching what SectionWriter drops when writing, so a
    // cut field comes back as zero.
    return byte + 4 <= 4 * entry_quadlets ? space.get(base + byte) : 0;
  };
  KovaStream s;
  s.iso_channel = get(offsetof(KOVA_TX_ENTRY, iso_channel));
  s.audio_channels = get(field(direction, offsetof(KOVA_TX_ENTRY, audio_channels),
                               offsetof(KOVA_RX_ENTRY, audio_channels)));
  s.midi_ports = get(
      field(direction, offsetof(KOVA_TX_ENTRY, midi_ports), offsetof(KOVA_RX_ENTRY, midi_ports)));
  if (direction == StreamDirection::kRx) {
    s.start_index = get(offsetof(KOVA_RX_ENTRY, start_index));
    s.ac3_caps = get(offsetof(KOVA_RX_ENTRY, ac3_caps));
    s.ac3_enable = get(offsetof(KOVA_RX_ENTRY, ac3_enable));
  } else {
    s.speed = get(offsetof(KOVA_TX_ENTRY, speed));
  }
  std::array<uint32_t, 64> names{};
  for (uint32_t i = 0; i < names.size(); ++i)
    names[i] = get(offsetof(KOVA_TX_ENTRY, channel_names) + 4 * i);
  // Names are unpacked from the 64 quadlets; names_text is left at its default even if raw text
  // was written.
  s.channel_names = kova::unpack_text_list(names);
  return s;
}

}  // namespace sim
