// The device register map: where each section lies in a device's 1394 address space, the fields
// the host touches, text packing, the owner word and the notification quadlet. Driver, library and
// simulator all read the register space through these records.
//
// The records below are images in host order: quadlet i of a record is the i-th big-endian quadlet
// on the wire, already converted. Every offset and size in KOVA_SECTIONS counts quadlets from the
// register base.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// ---- addressing ---------------------------------------------------------------------------------
inline constexpr uint64_t kVESK_KOVA_REGISTER_BASE = 0xFFFF'E000'0000;
inline constexpr uint16_t kKovaOffsetHigh = 0xFFFF;
inline constexpr uint32_t kKovaOffsetLowBase = 0xE000'0000;

// A 48-bit 1394 offset split the way requests carry it.
struct KOVA_ADDRESS {
  uint16_t offset_high;
  uint32_t offset_low;
};

// ---- KOVA_SECTIONS: register offset 0, 10 quadlets ----------------------------------------------
struct KOVA_SECTIONS {
  uint32_t global_offset;  // quadlets from the base
  uint32_t global_size;    // quadlets
  uint32_t tx_offset;      // streams the device transmits
  uint32_t tx_size;
  uint32_t rx_offset;  // streams the device receives
  uint32_t rx_size;
  uint32_t more[4];  // two further offset/size pairs, not interpreted
};
static_assert(sizeof(KOVA_SECTIONS) == 40);
static_assert(offsetof(KOVA_SECTIONS, global_offset) == 0x00);
static_assert(offsetof(KOVA_SECTIONS, global_size) == 0x04);
static_assert(offsetof(KOVA_SECTIONS, tx_offset) == 0x08);
static_assert(offsetof(KOVA_SECTIONS, tx_size) == 0x0C);
static_assert(offsetof(KOVA_SECTIONS, rx_offset) == 0x10);
static_assert(offsetof(KOVA_SECTIONS, rx_size) == 0x14);
static_assert(offsetof(KOVA_SECTIONS, more) == 0x18);
inline constexpr uint32_t kKovaSectionsQuadlets = sizeof(KOVA_SECTIONS) / 4;

// ---- KOVA_GLOBAL: at 4 * global_offset --------------------------------------------------------
struct KOVA_GLOBAL {
  uint32_t owner_high;              // 0x00 owner word, high quadlet first on the wire
  uint32_t owner_low;               // 0x04
  uint32_t reserved_08;             // 0x08
  uint32_t nickname[16];            // 0x0C KOVA_TEXT, zero-terminated
  uint32_t clock_select;            // 0x4C source bits 0-7, rate bits 8-15
  uint32_t stream_enable;           // 0x50 0 off, 1 on
  uint32_t status;                  // 0x54
  uint32_t ext_status;              // 0x58
  uint32_t sample_rate;             // 0x5C measured rate
  uint32_t reserved_60;             // 0x60
  uint32_t clock_caps;              // 0x64 rate bits 0-6, source bits 16-28
  uint32_t clock_source_names[64];  // 0x68 KOVA_TEXT list of 13 names
};
static_assert(sizeof(KOVA_GLOBAL) == 0x168);
static_assert(offsetof(KOVA_GLOBAL, owner_high) == 0x00);
static_assert(offsetof(KOVA_GLOBAL, owner_low) == 0x04);
static_assert(offsetof(KOVA_GLOBAL, nickname) == 0x0C);
static_assert(offsetof(KOVA_GLOBAL, clock_select) == 0x4C);
static_assert(offsetof(KOVA_GLOBAL, stream_enable) == 0x50);
static_assert(offsetof(KOVA_GLOBAL, status) == 0x54);
static_assert(offsetof(KOVA_GLOBAL, ext_status) == 0x58);
static_assert(offsetof(KOVA_GLOBAL, sample_rate) == 0x5C);
static_assert(offsetof(KOVA_GLOBAL, clock_caps) == 0x64);
static_assert(offsetof(KOVA_GLOBAL, clock_source_names) == 0x68);

inline constexpr uint32_t kKovaGlobalOwner = offsetof(KOVA_GLOBAL, owner_high);
inline constexpr uint32_t kKovaGlobalNickname = offsetof(KOVA_GLOBAL, nickname);
inline constexpr uint32_t kKovaGlobalClockSelect = offsetof(KOVA_GLOBAL, clock_select);
inline constexpr uint32_t kKovaGlobalStreamEnable = offsetof(KOVA_GLOBAL, stream_enable);
inline constexpr uint32_t kKovaGlobalStatus = offsetof(KOVA_GLOBAL, status);
inline constexpr uint32_t kKovaGlobalExtStatus = offsetof(KOVA_GLOBAL, ext_status);
inline constexpr uint32_t kKovaGlobalSampleRate = offsetof(KOVA_GLOBAL, sample_rate);
inline constexpr uint32_t kKovaGlobalClockCaps = offsetof(KOVA_GLOBAL, clock_caps);
inline constexpr uint32_t kKovaGlobalClockSourceNames = offsetof(KOVA_GLOBAL, clock_source_names);
inline constexpr uint32_t kKovaGlobalQuadlets = sizeof(KOVA_GLOBAL) / 4;  // 90
// A shorter section stops before `sample_rate`; the driver cannot use it.
inline constexpr uint32_t kKovaGlobalMinQuadlets = kKovaGlobalSampleRate / 4 + 1;  // 24
// `clock_caps` and the source names are present from this size on.
inline constexpr uint32_t kKovaGlobalCapsQuadlets = kKovaGlobalClockCaps / 4 + 1;  // 26
static_assert(kKovaGlobalMinQuadlets == 24 && kKovaGlobalCapsQuadlets == 26);

// ---- KOVA_STREAM_SECTION: TX at 4 * tx_offset, RX at 4 * rx_offset ---------------------------
struct KOVA_STREAM_SECTION {
  uint32_t count;       // stream entries
  uint32_t entry_size;  // quadlets per entry; entries follow from byte 8
};
static_assert(sizeof(KOVA_STREAM_SECTION) == 8);
static_assert(offsetof(KOVA_STREAM_SECTION, entry_size) == 0x04);
inline constexpr uint32_t kKovaStreamEntries = sizeof(KOVA_STREAM_SECTION);  // byte 8

// A stream the device transmits and the host receives.
struct KOVA_TX_ENTRY {
  uint32_t iso_channel;        // 0x00 written by the host; 0xFFFFFFFF = not configured
  uint32_t audio_channels;     // 0x04
  uint32_t midi_ports;         // 0x08
  uint32_t speed;              // 0x0C 0 S100, 1 S200, 2 S400
  uint32_t channel_names[64];  // 0x10 KOVA_TEXT list
  uint32_t reserved_110[2];    // 0x110 placed like the RX entry's AC-3 words
};
static_assert(sizeof(KOVA_TX_ENTRY) == 0x118);
static_assert(offsetof(KOVA_TX_ENTRY, audio_channels) == 0x04);
static_assert(offsetof(KOVA_TX_ENTRY, midi_ports) == 0x08);
static_assert(offsetof(KOVA_TX_ENTRY, speed) == 0x0C);
static_assert(offsetof(KOVA_TX_ENTRY, channel_names) == 0x10);
static_assert(offsetof(KOVA_TX_ENTRY, reserved_110) == 0x110);

// A stream the device receives and the host transmits.
struct KOVA_RX_ENTRY {
  uint32_t iso_channel;        // 0x00 written by the host; 0xFFFFFFFF = not configured
  uint32_t start_index;        // 0x04 written 0 with iso_channel
  uint32_t audio_channels;     // 0x08
  uint32_t midi_ports;         // 0x0C
  uint32_t channel_names[64];  // 0x10 KOVA_TEXT list
  uint32_t ac3_caps;           // 0x110 present when entry_size >= 70
  uint32_t ac3_enable;         // 0x114
};
static_assert(sizeof(KOVA_RX_ENTRY) == 0x118);
static_assert(offsetof(KOVA_RX_ENTRY, start_index) == 0x04);
static_assert(offsetof(KOVA_RX_ENTRY, audio_channels) == 0x08);
static_assert(offsetof(KOVA_RX_ENTRY, midi_ports) == 0x0C);
static_assert(offsetof(KOVA_RX_ENTRY, channel_names) == 0x10);
static_assert(offsetof(KOVA_RX_ENTRY, ac3_caps) == 0x110);
static_assert(offsetof(KOVA_RX_ENTRY, ac3_enable) == 0x114);

inline constexpr uint32_t kKovaEntryQuadlets = sizeof(KOVA_RX_ENTRY) / 4;  // 70
inline constexpr uint32_t kKovaEntryAc3Quadlets = 70;  // entries this long carry the AC-3 words
inline constexpr uint32_t kKovaIsoChannelNone = 0xFFFFFFFF;
inline constexpr uint32_t kKovaTxCountMax = 2;
inline constexpr uint32_t kKovaRxCountMax = 4;
inline constexpr uint32_t kKovaNameChars = 32;  // longest channel or source name the host keeps
static_assert(kKovaEntryQuadlets == kKovaEntryAc3Quadlets);

// ---- the owner word (KOVA_GLOBAL 0x00) ----------------------------------------------------------
inline constexpr uint64_t kVESK_KOVA_NO_OWNER = 0xFFFF'0000'0000'0000;

// ---- clock sources (clock_select bits 0-7, clock_caps bits 16-28) -------------------------------
inline constexpr uint32_t kVESK_KOVA_CLOCK_AES1 = 0;
inline constexpr uint32_t kVESK_KOVA_CLOCK_AES2 = 1;
inline constexpr uint32_t kVESK_KOVA_CLOCK_AES3 = 2;
inline constexpr uint32_t kVESK_KOVA_CLOCK_AES4 = 3;
inline constexpr uint32_t kVESK_KOVA_CLOCK_AES_ANY = 4;
inline constexpr uint32_t kVESK_KOVA_CLOCK_ADAT = 5;
inline constexpr uint32_t kVESK_KOVA_CLOCK_TDIF = 6;
inline constexpr uint32_t kVESK_KOVA_CLOCK_WORD_CLOCK = 7;
inline constexpr uint32_t kVESK_KOVA_CLOCK_ARX1 = 8;
inline constexpr uint32_t kVESK_KOVA_CLOCK_ARX2 = 9;
inline constexpr uint32_t kVESK_KOVA_CLOCK_ARX3 = 10;
inline constexpr uint32_t kVESK_KOVA_CLOCK_ARX4 = 11;
inline constexpr uint32_t kVESK_KOVA_CLOCK_INTERNAL = 12;
inline constexpr uint32_t kVESK_KOVA_CLOCK_COUNT = 13;
inline constexpr uint32_t kVESK_KOVA_CLOCK_NONE = 13;
// Sources the driver offers (0-7 and 12), after shifting clock_caps right by 16.
inline constexpr uint32_t kVESK_KOVA_CLOCK_CAPS_MASK = 0x10FF;

inline constexpr const char* kVESK_KOVA_CLOCK_NAMES[kVESK_KOVA_CLOCK_COUNT] = {
    "AES 1",      "AES 2", "AES 3", "AES 4", "AES Any", "ADAT",    "TDIF",
    "Word Clock", "ARX 1", "ARX 2", "ARX 3", "ARX 4",   "Internal"};

// ---- sample rates (clock_select bits 8-15, clock_caps bits 0-6) --------------------------------
inline constexpr uint32_t kVESK_KOVA_RATE_32K = 0;
inline constexpr uint32_t kVESK_KOVA_RATE_44K1 = 1;
inline constexpr uint32_t kVESK_KOVA_RATE_48K = 2;
inline constexpr uint32_t kVESK_KOVA_RATE_88K2 = 3;
inline constexpr uint32_t kVESK_KOVA_RATE_96K = 4;
inline constexpr uint32_t kVESK_KOVA_RATE_176K4 = 5;
inline constexpr uint32_t kVESK_KOVA_RATE_192K = 6;
inline constexpr uint32_t kVESK_KOVA_RATE_COUNT = 7;
// Rate bands: named by the library, never written by the host.
inline constexpr uint32_t kVESK_KOVA_RATE_ANY_LOW = 7;
inline constexpr uint32_t kVESK_KOVA_RATE_ANY_MID = 8;
inline constexpr uint32_t kVESK_KOVA_RATE_ANY_HIGH = 9;
inline constexpr uint32_t kVESK_KOVA_RATE_CAPS_MASK = 0x7F;

inline constexpr uint32_t kVESK_KOVA_RATE_HZ[kVESK_KOVA_RATE_COUNT] = {32000, 44100,  48000, 88200,
                                                                       96000, 176400, 192000};

// ---- the notification quadlet a device writes to its owner --------------------------------------
inline constexpr uint32_t kDeviceNotificationRxChanged = 0x01;
inline constexpr uint32_t kDeviceNotificationTxChanged = 0x02;
inline constexpr uint32_t kDeviceNotificationTimingChanged = 0x10;
inline constexpr uint32_t kDeviceNotificationClockAccepted = 0x20;
inline constexpr uint32_t kDeviceNotificationStatusChanged = 0x40;

namespace kova {

// ---- addressing helpers -----------------------------------------------------------------------
// The one way to address a register: offset-high 0xFFFF, offset-low 0xE0000000 + byte offset,
// modulo 2^32.
constexpr KOVA_ADDRESS register_address(uint32_t byte_offset) {
  return KOVA_ADDRESS{kKovaOffsetHigh, uint32_t(kKovaOffsetLowBase + byte_offset)};
}
constexpr uint64_t offset48(KOVA_ADDRESS a) {
  return uint64_t(a.offset_high) << 32 | a.offset_low;
}
// Byte offset of a section whose table entry says `quadlet_offset`.
constexpr uint32_t section_bytes(uint32_t quadlet_offset) {
  return 4 * quadlet_offset;
}
constexpr KOVA_ADDRESS global_address(const KOVA_SECTIONS& s, uint32_t field) {
  return register_address(section_bytes(s.global_offset) + field);
}
// Byte offset (from the base) of entry `i` of a stream section at `section_offset` quadlets.
constexpr uint32_t stream_entry_bytes(uint32_t section_offset, uint32_t entry_size, uint32_t i) {
  return section_bytes(section_offset) + kKovaStreamEntries + 4 * entry_size * i;
}
// Register byte offset of a 48-bit 1394 offset; false when it lies below the base.
constexpr bool register_offset(uint64_t offset, uint32_t* byte_offset) {
  if (offset < kVESK_KOVA_REGISTER_BASE || offset - kVESK_KOVA_REGISTER_BASE > 0xFFFF'FFFF)
    return false;
  *byte_offset = uint32_t(offset - kVESK_KOVA_REGISTER_BASE);
  return true;
}

static_assert(register_address(4 * 0x10 + 0x50).offset_low == 0xE000'0090);
static_assert(offset48(register_address(0)) == kVESK_KOVA_REGISTER_BASE);

// ---- owner word -----------------------------------------------------------------------------
// A 16-bit node ID: bus number (10 bits) above the node number (6 bits).
constexpr uint16_t node_id(uint32_t bus, uint32_t node) {
  return uint16_t((bus & 0x3FF) << 6 | (node & 0x3F));
}
// Owned: the owner's node ID in bits 63-48, its 48-bit notification offset below.
constexpr uint64_t owner_value(uint16_t owner_node_id, uint64_t notify_offset) {
  return uint64_t(owner_node_id) << 48 | (notify_offset & 0xFFFF'FFFF'FFFF);
}
constexpr uint16_t owner_node_id(uint64_t owner) {
  return uint16_t(owner >> 48);
}
constexpr uint64_t owner_offset(uint64_t owner) {
  return owner & 0xFFFF'FFFF'FFFF;
}
constexpr uint64_t owner_from_quadlets(uint32_t high, uint32_t low) {
  return uint64_t(high) << 32 | low;
}
constexpr bool is_owned(uint64_t owner) {
  return owner != kVESK_KOVA_NO_OWNER;
}

static_assert(owner_node_id(kVESK_KOVA_NO_OWNER) == 0xFFFF &&
              owner_offset(kVESK_KOVA_NO_OWNER) == 0);

// ---- clock_select and clock_caps --------------------------------------------------------------
constexpr uint32_t clock_select(uint32_t source, uint32_t rate) {
  return (source & 0xFF) | (rate & 0xFF) << 8;
}
constexpr uint32_t clock_select_source(uint32_t v) {
  return v & 0xFF;
}
constexpr uint32_t clock_select_rate(uint32_t v) {
  return (v >> 8) & 0xFF;
}
constexpr uint32_t clock_caps(uint32_t rate_mask, uint32_t source_mask) {
  return (rate_mask & kVESK_KOVA_RATE_CAPS_MASK) | (source_mask & 0x1FFF) << 16;
}
constexpr uint32_t clock_caps_rates(uint32_t caps) {
  return caps & kVESK_KOVA_RATE_CAPS_MASK;
}
constexpr uint32_t clock_caps_sources(uint32_t caps) {
  return caps >> 16 & 0x1FFF;
}

constexpr const char* clock_source_name(uint32_t index) {
  return index < kVESK_KOVA_CLOCK_COUNT ? kVESK_KOVA_CLOCK_NAMES[index] : "Unknown";
}
// 0 for an index that names no rate.
constexpr uint32_t rate_hz(uint32_t index) {
  return index < kVESK_KOVA_RATE_COUNT ? kVESK_KOVA_RATE_HZ[index] : 0;
}

// ---- KOVA_TEXT ----------------------------------------------------------------------------------
// Four single-byte characters per quadlet, the first in the least significant byte of the value.
inline constexpr char kKovaTextSeparator = '\\';

constexpr char text_char(std::span<const uint32_t> field, size_t i) {
  return char(field[i / 4] >> (8 * (i % 4)) & 0xFF);
}
constexpr void set_text_char(std::span<uint32_t> field, size_t i, char c) {
  const unsigned shift = 8 * (i % 4);
  field[i / 4] = (field[i / 4] & ~(0xFFu << shift)) | uint32_t(uint8_t(c)) << shift;
}

// A single text, zero-terminated inside the field; the rest of the field is zeroed. False (and
// the text cut to fit) when the text and its terminator do not fit.
inline bool pack_text(std::string_view text, std::span<uint32_t> field) {
  const size_t capacity = field.size() * 4;
  for (uint32_t& q : field) q = 0;
  if (capacity == 0) return text.empty();
  const size_t n = text.size() < capacity ? text.size() : capacity - 1;
  for (size_t i = 0; i < n; ++i) set_text_char(field, i, text[i]);
  return n == text.size();
}

// The text up to the first zero byte or the end of the field.
inline std::string unpack_text(std::span<const uint32_t> field) {
  std::string text;
  for (size_t i = 0; i < field.size() * 4; ++i) {
    const char c = text_char(field, i);
    if (c == '\0') break;
    text.push_back(c);
  }
  return text;
}

// A list: each name followed by a backslash, the list by one more; zero bytes pad the field.
// False (field unchanged) when the list does not fit, or a name is empty or holds a backslash or a
// zero byte (it would end the list early).
inline bool pack_text_list(std::span<const std::string_view> names, std::span<uint32_t> field) {
  size_t bytes = 1;
  for (std::string_view name : names) {
    if (name.empty() || name.find(kKovaTextSeparator) != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
      return false;
    bytes += name.size() + 1;
  }
  if (bytes > field.size() * 4) return false;
  for (uint32_t& q : field) q = 0;
  size_t at = 0;
  for (std::string_view name : names) {
    for (char c : name) set_text_char(field, at++, c);
    set_text_char(field, at++, kKovaTextSeparator);
  }
  set_text_char(field, at, kKovaTextSeparator);
  return true;
}

// Names up to the closing backslash (an empty name), a zero byte or the end of the field, and at
// most `max_names` of them. A name cut by the end of the field is dropped.
inline std::vector<std::string> unpack_text_list(std::span<const uint32_t> field,
                                                 size_t max_names = SIZE_MAX) {
  std::vector<std::string> names;
  std::string current;
  for (size_t i = 0; i < field.size() * 4 && names.size() < max_names; ++i) {
    const char c = text_char(field, i);
    if (c == '\0') break;
    if (c != kKovaTextSeparator) {
      current.push_back(c);
      continue;
    }
    if (current.empty()) break;  // the list's own closing backslash
    names.push_back(std::move(current));
    current.clear();
  }
  return names;
}

}  // namespace kova
