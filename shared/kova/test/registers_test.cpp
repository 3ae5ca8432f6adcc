/*
 * Checks the register helpers against worked numbers: address arithmetic and its 32-bit wrap,
 * stream entry offsets, single-text and text-list packing, the owner word, clock select and caps
 * fields, and GUID splitting. Each test builds values through the helpers and compares exact
 * results, so a changed bit layout or offset in the header fails an expectation.
 */
#include "kova/registers.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "kova/byte_order.h"
#include "kova/guid64.h"

namespace {

TEST(KovaRegisters, WorkedExamples) {
  // Offset 0x50 of a global section at quadlet offset 0x10.
  KOVA_SECTIONS sections{};
  sections.global_offset = 0x10;
  // The section starts at 4 * 0x10 = 0x40 bytes; adding field byte 0x50 gives 0x90, so offset_low
  // is 0xE0000000 + 0x90.
  const KOVA_ADDRESS a = kova::global_address(sections, kKovaGlobalStreamEnable);
  EXPECT_EQ(a.offset_high, 0xFFFF);
  EXPECT_EQ(a.offset_low, 0xE0000090u);

  // "ABCD" is one quadlet whose big-endian wire value reads 0x44434241.
  std::array<uint32_t, 2> field{};
  ASSERT_TRUE(kova::pack_text("ABCD", field));
  // 'A' (0x41) lands in the least significant byte and 'D' (0x44) in the most; field[1] stays zero
  // as the terminator.
  EXPECT_EQ(field[0], 0x44434241u);
  uint8_t wire[4];
  kova::store_be32(wire, field[0]);
  uint32_t in_memory;
  std::memcpy(&in_memory, wire, 4);
  EXPECT_EQ(kova::be32_to_host(in_memory), 0x44434241u);
  // Big-endian bytes put the most significant byte first, so the four characters appear reversed
  // on the wire.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(wire), 4), "DCBA");
}

TEST(KovaRegisters, OffsetLowWrapsModulo2To32) {
  // 0xE0000000 + 0x20000004 = 0x1_0000_0004, which truncates to 4 in 32 bits.
  EXPECT_EQ(kova::register_address(0x2000'0004).offset_low, 0x0000'0004u);
  uint32_t byte = 0;
  ASSERT_TRUE(kova::register_offset(kVESK_KOVA_REGISTER_BASE + 0x168, &byte));
  EXPECT_EQ(byte, 0x168u);
  // The offset lies 0x10000400 above the base, so register_offset succeeds, but the byte offset is
  // not below 0x10000000 and the whole condition is false.
  EXPECT_FALSE(kova::register_offset(0xFFFF'F000'0400, &byte) && byte < 0x1000'0000);
  // Below the base, so it is refused.
  EXPECT_FALSE(kova::register_offset(0x0000'E000'0000, &byte));
}

TEST(KovaRegisters, StreamEntriesFollowTheHeader) {
  // Entry 1 of a TX section at quadlet 0x70 with 70-quadlet entries.
  EXPECT_EQ(kova::stream_entry_bytes(0x70, 70, 0), 0x1C0u + 8);
  EXPECT_EQ(kova::stream_entry_bytes(0x70, 70, 1), 0x1C0u + 8 + 280);
}

TEST(KovaText, SingleTextIsZeroTerminatedInsideTheField) {
  struct Case {
    std::string_view text;
    bool fits;
    std::string_view read_back;
  };
  // Four quadlets hold 16 bytes, one of which must be the terminator.
  const Case cases[] = {
      {"", true, ""},
      {"Studio A", true, "Studio A"},
      {"0123456789abcde", true, "0123456789abcde"},    // 15 + terminator = 16 bytes
      {"0123456789abcdef", false, "0123456789abcde"},  // no room for the terminator
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    std::array<uint32_t, 4> field;
    // All ones first, so a passing read-back shows pack_text zeroed the bytes after the text.
    field.fill(0xFFFFFFFF);
    EXPECT_EQ(kova::pack_text(c.text, field), c.fits);
    EXPECT_EQ(kova::unpack_text(field), c.read_back);
  }
}

TEST(KovaText, ListsEndWithAnExtraBackslash) {
  const std::array<std::string_view, 3> names = {"In 1", "In 2", "SPDIF L"};
  std::array<uint32_t, 8> field{};
  ASSERT_TRUE(kova::pack_text_list(names, field));
  std::string raw;
  for (size_t i = 0; i < field.size() * 4; ++i) raw.push_back(kova::text_char(field, i));
  // 4 + 1 + 4 + 1 + 7 + 1 + 1 = 19 bytes; byte 19 is the first zero pad.
  EXPECT_EQ(raw.substr(0, 19), "In 1\\In 2\\SPDIF L\\\\");
  EXPECT_EQ(raw[19], '\0');
  EXPECT_EQ(kova::unpack_text_list(field), (std::vector<std::string>{"In 1", "In 2", "SPDIF L"}));
  EXPECT_EQ(kova::unpack_text_list(field, 2), (std::vector<std::string>{"In 1", "In 2"}));

  // Refused: too long, a name with the separator, an empty name. The field is left alone.
  const std::array<std::string_view, 1> too_long = {"0123456789012345678901234567890"};
  const std::array<std::string_view, 1> with_separator = {"A\\B"};
  const std::array<std::string_view, 2> with_empty = {"A", ""};
  EXPECT_FALSE(kova::pack_text_list(too_long, field));
  EXPECT_FALSE(kova::pack_text_list(with_separator, field));
  EXPECT_FALSE(kova::pack_text_list(with_empty, field));
  // Still three names, so each refused call left the earlier list in place.
  EXPECT_EQ(kova::unpack_text_list(field).size(), 3u);
}

TEST(KovaText, UnpackStopsAtAZeroByteOrTheEndOfTheField) {
  std::array<uint32_t, 2> field{};
  for (size_t i = 0; i < 8; ++i) kova::set_text_char(field, i, "AB\\CDEFG"[i]);
  // "CDEFG" never got its backslash: it is cut by the end of the field and dropped.
  EXPECT_EQ(kova::unpack_text_list(field), std::vector<std::string>{"AB"});
  // Byte 1 becomes zero, ending the scan while "A" still lacks its backslash, so nothing is kept.
  kova::set_text_char(field, 1, '\0');
  EXPECT_EQ(kova::unpack_text_list(field), std::vector<std::string>{});
}

TEST(KovaOwner, BuildAndSplit) {
  // 0x3FF << 6 = 0xFFC0, OR node 2 gives 0xFFC2.
  const uint16_t node = kova::node_id(0x3FF, 2);
  EXPECT_EQ(node, 0xFFC2);
  const uint64_t owner = kova::owner_value(node, 0xFFFF'0000'1234);
  EXPECT_EQ(owner, 0xFFC2'FFFF'0000'1234u);
  EXPECT_EQ(kova::owner_node_id(owner), node);
  EXPECT_EQ(kova::owner_offset(owner), 0xFFFF'0000'1234u);
  EXPECT_EQ(kova::owner_from_quadlets(0xFFC2FFFF, 0x00001234), owner);
  EXPECT_TRUE(kova::is_owned(owner));
  EXPECT_FALSE(kova::is_owned(kVESK_KOVA_NO_OWNER));
}

TEST(KovaClock, SelectCapsAndNames) {
  const uint32_t v = kova::clock_select(kVESK_KOVA_CLOCK_INTERNAL, kVESK_KOVA_RATE_96K);
  // Source 12 (0x0C) fills bits 0-7 and rate 4 fills bits 8-15.
  EXPECT_EQ(v, 0x040Cu);
  EXPECT_EQ(kova::clock_select_source(v), kVESK_KOVA_CLOCK_INTERNAL);
  EXPECT_EQ(kova::clock_select_rate(v), kVESK_KOVA_RATE_96K);

  // ADAT is bit 5 (0x20) and Internal bit 12 (0x1000); 0x1020 shifts to bits 16-28 while 0x7F
  // fills the rate bits.
  const uint32_t caps = kova::clock_caps(0x7F, 1u << kVESK_KOVA_CLOCK_ADAT | 1u << 12);
  EXPECT_EQ(caps, 0x1020'007Fu);
  EXPECT_EQ(kova::clock_caps_sources(caps) & kVESK_KOVA_CLOCK_CAPS_MASK, 0x1020u);

  EXPECT_STREQ(kova::clock_source_name(kVESK_KOVA_CLOCK_WORD_CLOCK), "Word Clock");
  EXPECT_STREQ(kova::clock_source_name(13), "Unknown");
  // Index 7 names no rate, so rate_hz returns 0.
  const uint32_t hz[] = {32000, 44100, 48000, 88200, 96000, 176400, 192000, 0};
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(kova::rate_hz(i), hz[i]) << i;
}

TEST(KovaGuid, SplitsVendorModelSerial) {
  // Quadlets 3 and 4 of a bus-information block.
  const uint64_t guid = kova::guid_from_quadlets(0x0A5C9E01, 0x00800123);
  EXPECT_EQ(kova::guid_vendor(guid), 0x0A5C9Eu);
  EXPECT_EQ(kova::guid_model(guid), kModelVarnisk);
  EXPECT_EQ(kova::guid_serial(guid), 0x123u);
  // Rebuilding from the split parts must give back the same GUID.
  EXPECT_EQ(kova::make_guid(0x0A5C9E, 0x01, kModelVarnisk, 0x123), guid);
}

}  // namespace
