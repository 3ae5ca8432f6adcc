// Custom layouts: the register spaces a test builds to feed a host malformed or extreme input.
#include <gtest/gtest.h>

#include <string>

#include "kova/firmware_loader.h"
#include "sim/KovaModel.h"

namespace {

using sim::KovaLayout;
using sim::KovaStream;

// Builds one TX and one RX entry of the same two-channel stream named L and R. Each test starts
// from this and changes only what it checks.
KovaLayout one_stream_each() {
  KovaLayout layout;
  layout.nickname = "Test";
  KovaStream s;
  s.audio_channels = 2;
  s.channel_names = {"L", "R"};
  layout.tx = {s};
  layout.rx = {s};
  return layout;
}

// place_sections reports global_offset in quadlets, so it is multiplied by 4 before the field's
// byte offset is added. For example, an offset of 10 quadlets and a field at byte 8 give byte 48.
uint32_t global_byte(const KovaLayout& layout, uint32_t field) {
  return 4 * sim::place_sections(layout).global_offset + field;
}

// The cases show that a global section of N quadlets maps exactly the fields lying below quadlet
// N. The first clock source name is mapped at 89 quadlets but not at 26, and the last name, 63
// quadlets further on, is mapped only from 90. So the names run from quadlet 26 through 89.
TEST(KovaLayoutVariants, GlobalSectionSizesCutTheFieldsPastThem) {
  struct Case {
    uint32_t quadlets;
    bool status, sample_rate, clock_caps, first_name, last_name;
  };
  const Case cases[] = {{23, true, false, false, false, false},
                        {24, true, true, false, false, false},
                        {26, true, true, true, false, false},
                        {89, true, true, true, true, false},
                        {90, true, true, true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quadlets);
    KovaLayout layout = one_stream_each();
    layout.global_quadlets = c.quadlets;
    layout.tx_offset = 0x100;  // apart, so that nothing else is mapped past the global section
    const sim::RegisterSpace space = sim::build_register_space(layout);
    EXPECT_EQ(space.get(offsetof(KOVA_SECTIONS, global_size)), c.quadlets);
    EXPECT_EQ(space.mapped(global_byte(layout, kKovaGlobalStatus), 4), c.status);
    EXPECT_EQ(space.mapped(global_byte(layout, kKovaGlobalSampleRate), 4), c.sample_rate);
    EXPECT_EQ(space.mapped(global_byte(layout, kKovaGlobalClockCaps), 4), c.clock_caps);
    EXPECT_EQ(space.mapped(global_byte(layout, kKovaGlobalClockSourceNames), 4), c.first_name);
    EXPECT_EQ(space.mapped(global_byte(layout, kKovaGlobalClockSourceNames + 63 * 4), 4),
              c.last_name);
    // Placed by default, the TX section follows right after what the global section reports.
    layout.tx_offset = 0;
    // With tx_offset left at 0, place_sections places TX itself, after the sections header and the
    // reported global size.
    EXPECT_EQ(sim::place_sections(layout).tx_offset, kKovaSectionsQuadlets + c.quadlets);
  }
}

// The count quadlet at the start of each section comes from tx_count or rx_count when set, and
// otherwise from the number of listed entries. So a device can claim 0xFFFFFFFF entries while
// mapping one.
TEST(KovaLayoutVariants, ReportedCountsNeedNotMatchTheMappedEntries) {
  struct Case {
    size_t tx_entries, rx_entries;
    std::optional<uint32_t> tx_count, rx_count;
    uint32_t tx_reported, rx_reported;
  };
  const Case cases[] = {{0, 5, {}, {}, 0, 5},
                        {3, 1, {}, {}, 3, 1},
                        {1, 1, 0xFFFF'FFFF, 0, 0xFFFF'FFFF, 0},
                        {2, 4, 1, 9, 1, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tx_entries << " " << c.rx_entries);
    KovaLayout layout = one_stream_each();
    // resize copies entry 0 into every added slot, and resizing to 0 leaves the section without
    // entries.
    layout.tx.resize(c.tx_entries, layout.tx[0]);
    layout.rx.resize(c.rx_entries, layout.rx[0]);
    layout.tx_count = c.tx_count;
    layout.rx_count = c.rx_count;
    const sim::RegisterSpace space = sim::build_register_space(layout);
    const KOVA_SECTIONS s = sim::place_sections(layout);
    EXPECT_EQ(space.get(4 * s.tx_offset), c.tx_reported);
    EXPECT_EQ(space.get(4 * s.rx_offset), c.rx_reported);
    // Exactly the listed entries are there.
    EXPECT_EQ(s.tx_size, 2 + c.tx_entries * kKovaEntryQuadlets);
    // Past the last RX entry only the firmware loader's block is mapped.
    EXPECT_TRUE(space.mapped(4 * (s.rx_offset + s.rx_size) - 4, 4));
    // The RX section's last quadlet is mapped and the next one is not, so the mapping stops
    // exactly at the section's end.
    EXPECT_FALSE(space.mapped(4 * (s.rx_offset + s.rx_size), 4));
    // The quadlet just below the loader's block is unmapped too, so nothing fills the gap between
    // the sections and the loader.
    EXPECT_FALSE(space.mapped(kVESK_KOVA_FL_BASE - 4, 4));
    EXPECT_EQ(space.end(), kVESK_KOVA_FL_BASE + 4 * kFlRegistersQuadlets);
  }
}

TEST(KovaLayoutVariants, TextsCanBeMalformedOnPurpose) {
  KovaLayout layout = one_stream_each();
  layout.nickname = std::string(64, 'N');  // fills the field: no zero byte
  layout.tx[0].names_text = "ABCD\\EFGH\\\\";
  layout.rx[0].names_text = std::string(300, 'A');  // no separator at all, cut at 256 bytes
  KovaStream wide;
  wide.audio_channels = 18;
  wide.midi_ports = 9;
  for (int i = 0; i < 18; ++i) wide.channel_names.push_back("Ch " + std::to_string(i + 1));
  wide.channel_names[0] = std::string(33, 'x');  // longer than a host keeps
  layout.tx.push_back(wide);
  const sim::RegisterSpace space = sim::build_register_space(layout);
  const KOVA_SECTIONS s = sim::place_sections(layout);

  const auto nickname = space.get_run(global_byte(layout, kKovaGlobalNickname), 16);
  // All 64 characters read back as N, so a reader finds no terminator inside the field.
  for (size_t i = 0; i < 64; ++i) ASSERT_EQ(kova::text_char(nickname, i), 'N') << i;

  const auto names = [&](uint32_t section, uint32_t i) {
    return space.get_run(kova::stream_entry_bytes(section, kKovaEntryQuadlets, i) +
                             offsetof(KOVA_TX_ENTRY, channel_names),
                         64);
  };
  // The first character sits in the quadlet's low byte, so "ABCD" reads as 0x44434241.
  EXPECT_EQ(names(s.tx_offset, 0)[0], 0x44434241u);  // "ABCD"
  // Backslashes separate the names, and the trailing pair ends the list without adding empty
  // names.
  EXPECT_EQ(kova::unpack_text_list(names(s.tx_offset, 0)),
            (std::vector<std::string>{"ABCD", "EFGH"}));
  const auto unbroken = names(s.rx_offset, 0);
  // The 300-character text is cut to the 64 quadlets the field holds, all of them A with no
  // separator.
  for (size_t i = 0; i < 256; ++i) ASSERT_EQ(kova::text_char(unbroken, i), 'A') << i;

  const uint32_t e1 = kova::stream_entry_bytes(s.tx_offset, kKovaEntryQuadlets, 1);
  EXPECT_EQ(space.get(e1 + offsetof(KOVA_TX_ENTRY, audio_channels)), 18u);
  EXPECT_EQ(space.get(e1 + offsetof(KOVA_TX_ENTRY, midi_ports)), 9u);
  const auto wide_names = kova::unpack_text_list(names(s.tx_offset, 1));
  ASSERT_EQ(wide_names.size(), 18u);
  // The register space keeps the 33-character name whole, so cutting it is left to the host.
  EXPECT_EQ(wide_names[0].size(), 33u);
  EXPECT_EQ(wide_names[17], "Ch 18");
}

TEST(KovaLayoutVariants, EntriesReadBackAsWritten) {
  KovaLayout layout = one_stream_each();
  // A 69-quadlet RX entry is shorter than the default, so any field past its end is neither
  // written nor read.
  layout.rx_entry_quadlets = 69;
  sim::RegisterSpace space = sim::build_register_space(layout);
  const KOVA_SECTIONS s = sim::place_sections(layout);

  KovaStream rx;
  rx.audio_channels = 3;
  rx.midi_ports = 1;
  rx.channel_names = {"A", "B", "C"};
  rx.iso_channel = 7;
  rx.start_index = 0;
  rx.ac3_caps = 0x5;
  rx.ac3_enable = 0x1;  // beyond a 69-quadlet entry: left out
  sim::write_stream_entry(space, sim::StreamDirection::kRx, s.rx_offset, 69, 0, rx);
  const KovaStream back =
      sim::read_stream_entry(space, sim::StreamDirection::kRx, s.rx_offset, 69, 0);
  EXPECT_EQ(back.audio_channels, 3u);
  EXPECT_EQ(back.midi_ports, 1u);
  EXPECT_EQ(back.channel_names, rx.channel_names);
  EXPECT_EQ(back.iso_channel, 7u);
  EXPECT_EQ(back.ac3_caps, 0x5u);
  // ac3_enable reads back as 0 because the write left it out of the short entry.
  EXPECT_EQ(back.ac3_enable, 0u);

  // TX fields sit elsewhere in the entry: audio_channels at 0x04, speed at 0x0C.
  const KovaStream tx =
      sim::read_stream_entry(space, sim::StreamDirection::kTx, s.tx_offset, kKovaEntryQuadlets, 0);
  EXPECT_EQ(tx.audio_channels, 2u);
  // These values are the ones build_register_space wrote from one_stream_each's default stream,
  // since only the RX entry was rewritten.
  EXPECT_EQ(tx.speed, 2u);
  EXPECT_EQ(tx.iso_channel, kKovaIsoChannelNone);
}

}  // namespace
