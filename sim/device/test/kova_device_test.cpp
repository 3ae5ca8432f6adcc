/*
 * Checks a simulated device against the host's view of it: the configuration ROM it serves, the
 * register map each preset builds, and the rules the bus enforces on its registers. The ROM and
 * layout tests build from presets alone, with no bus. The SimKovaDevice fixture adds raw bus
 * helpers on top of DeviceFixture, with register offsets taken relative to
 * kVESK_KOVA_REGISTER_BASE. Owner values are built from the host's node id and the recording
 * host's notification address. Notifications therefore reach that host only after a successful
 * compare-swap on the owner word, and a bus reset clears the owner.
 */
#include "sim/KovaDevice.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>

#include "device_fixture.h"
#include "ieee1394/config_rom.h"
#include "kova/byte_order.h"
#include "kova/firmware_loader.h"
#include "sim/Bus.h"

namespace {

using device_test::RecordingHost;
using ieee1394::Outcome;

// This is the recording host's notification address; owner values aimed here let the test see
// notifications.
constexpr uint64_t kNotify = RecordingHost::kNotify;

// Host-side helpers beside the fixture's, register offsets relative to the base.
struct SimKovaDevice : device_test::DeviceFixture {
  // This node id is the node half of every owner value the test host claims with.
  uint16_t host_node() { return bus.topology().local_node_id; }
  // Reads out.size() quadlets as one block request and decodes each 4-byte group big-endian. On
  // failure `out` is left as it was and only the outcome is returned.
  Outcome read_quadlets(uint32_t byte, std::span<uint32_t> out) {
    std::vector<uint8_t> wire(out.size() * 4);
    const auto r = bus.read(bus.generation(), node(), kVESK_KOVA_REGISTER_BASE + byte, wire);
    for (size_t i = 0; r.ok() && i < out.size(); ++i) out[i] = kova::load_be32(&wire[4 * i]);
    return r.outcome;
  }
  Outcome write_quadlet(uint32_t byte, uint32_t value) { return write(byte, value).outcome; }
  // Returns the owner value found before the swap; it equals `compare` only when the claim won.
  uint64_t claim(uint64_t compare, uint64_t swap) { return lock_owner(compare, swap); }
};

// A callback for read_config_rom; `context` is the ROM vector. Returning false past the end lets
// the parser see a short ROM instead of reading beyond it.
bool read_rom(void* context, uint32_t index, uint32_t* value) {
  const auto& rom = *static_cast<const std::vector<uint32_t>*>(context);
  if (index >= rom.size()) return false;
  *value = rom[index];
  return true;
}

// The GUID read from ROM quadlets 3 and 4 must split into this preset's model, the vendor id and
// its serial. The ROM parser must also find each name.
TEST(KovaRom, QuadletsThreeAndFourGiveGuidAndModel) {
  struct Case {
    const char* preset;
    uint32_t model;
    const char* name;
  };
  const Case cases[] = {{"tamberlo", kModelTamberlo, "Tamberlo"},
                        {"quel", kModelQuel, "Quel"},
                        {"varnisk", kModelVarnisk, "Varnisk"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preset);
    // The instance number 3 feeds the serial, so the serial check below does not rest on instance
    // 0.
    const sim::KovaModel model = *sim::kova_preset(c.preset, 3);
    const auto rom = sim::build_config_rom(model.identity.rom());
    const uint64_t guid = kova::guid_from_quadlets(rom[3], rom[4]);
    EXPECT_EQ(guid, model.identity.guid());
    EXPECT_EQ(kova::guid_model(guid), c.model);
    EXPECT_EQ(kova::guid_vendor(guid), sim::kOrvaneVendorId);
    EXPECT_EQ(kova::guid_serial(guid), model.identity.serial);

    ieee1394::RomInfo info;
    // The const_cast is needed only because the callback context is a plain void pointer; read_rom
    // just reads through it.
    ASSERT_EQ(ieee1394::read_config_rom(read_rom, const_cast<std::vector<uint32_t>*>(&rom), &info),
              ieee1394::RomStatus::kOk);
    EXPECT_EQ(info.guid, guid);
    EXPECT_STREQ(info.vendor_name, "Orvane");
    EXPECT_STREQ(info.model_name, c.name);
    EXPECT_STREQ(info.unit_name, "Kova");
    EXPECT_EQ(info.unit_spec_id, sim::kOrvaneVendorId);
    EXPECT_EQ(info.unit_directory_quadlets, 6u);
  }
}

TEST(KovaRom, EveryBlockCarriesItsCrc) {
  const auto rom = sim::build_config_rom(sim::kova_preset("tamberlo")->identity.rom());
  const std::span<const uint32_t> all(rom);
  // Bus-information block: CRC over `crc_length` quadlets after quadlet 0.
  const uint32_t crc_length = rom[0] >> 16 & 0xFF;
  ASSERT_EQ(crc_length, rom.size() - 1);
  EXPECT_EQ(rom[0] & 0xFFFF, sim::rom_crc16(all.subspan(1, crc_length)));
  // Every block after it: root directory, unit directory, three leaves, back to back.
  size_t at = ieee1394::kRootDirectoryIndex;
  int blocks = 0;
  while (at < rom.size()) {
    const uint32_t length = ieee1394::block_length(rom[at]);
    EXPECT_EQ(rom[at] & 0xFFFF, sim::rom_crc16(all.subspan(at + 1, length))) << "block at " << at;
    // The next block follows straight after: a header of length 6 moves `at` on by 7.
    at += 1 + length;
    ++blocks;
  }
  // The walk must land exactly on the end, with no gap or trailing data, after five blocks.
  EXPECT_EQ(at, rom.size());
  EXPECT_EQ(blocks, 5);
}

TEST(KovaLayout, PresetsFollowTheRegisterMap) {
  struct Case {
    const char* preset;
    uint32_t tx_count, rx_count, first_tx_channels, first_tx_midi;
    const char* first_tx_name;
  };
  const Case cases[] = {{"tamberlo", 1, 1, 8, 1, "Analog 1"},
                        {"quel", 2, 2, 16, 0, "Analog 1"},
                        {"varnisk", 2, 4, 16, 2, "Line 1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preset);
    const sim::KovaModel model = *sim::kova_preset(c.preset);
    const sim::RegisterSpace space = sim::build_register_space(model.layout);
    const KOVA_SECTIONS s = sim::place_sections(model.layout);
    // The section table holds section offsets and sizes in quadlets, which is why each offset is
    // multiplied by 4 below to give a byte address.
    EXPECT_EQ(space.get(0), s.global_offset);
    EXPECT_EQ(space.get(4), kKovaGlobalQuadlets);
    EXPECT_EQ(space.get(8), s.tx_offset);
    EXPECT_EQ(space.get(16), s.rx_offset);

    const uint32_t g = 4 * s.global_offset;
    EXPECT_EQ(kova::owner_from_quadlets(space.get(g), space.get(g + 4)), kVESK_KOVA_NO_OWNER);
    EXPECT_EQ(kova::unpack_text(space.get_run(g + kKovaGlobalNickname, 16)), model.layout.nickname);
    EXPECT_EQ(space.get(g + kKovaGlobalClockCaps), model.layout.clock_caps);
    // The 64 quadlets hold the source names packed as text: 13 of them, with word clock at index
    // 7.
    const auto sources = kova::unpack_text_list(space.get_run(g + kKovaGlobalClockSourceNames, 64));
    ASSERT_EQ(sources.size(), 13u);
    EXPECT_EQ(sources[7], "Word Clock");

    const uint32_t tx = 4 * s.tx_offset;
    EXPECT_EQ(space.get(tx), c.tx_count);
    EXPECT_EQ(space.get(tx + 4), kKovaEntryQuadlets);
    // e0 is the byte address of TX entry 0; offsetof on the entry struct gives each field's byte
    // offset within it.
    const uint32_t e0 = kova::stream_entry_bytes(s.tx_offset, kKovaEntryQuadlets, 0);
    EXPECT_EQ(space.get(e0), kKovaIsoChannelNone);
    EXPECT_EQ(space.get(e0 + offsetof(KOVA_TX_ENTRY, audio_channels)), c.first_tx_channels);
    EXPECT_EQ(space.get(e0 + offsetof(KOVA_TX_ENTRY, midi_ports)), c.first_tx_midi);
    const auto names =
        kova::unpack_text_list(space.get_run(e0 + offsetof(KOVA_TX_ENTRY, channel_names), 64));
    ASSERT_EQ(names.size(), c.first_tx_channels);
    EXPECT_EQ(names[0], c.first_tx_name);
    EXPECT_EQ(space.get(4 * s.rx_offset), c.rx_count);
    // Past the last RX entry only the firmware loader's block is mapped.
    EXPECT_TRUE(space.mapped(4 * (s.rx_offset + s.rx_size) - 4, 4));
    EXPECT_FALSE(space.mapped(4 * (s.rx_offset + s.rx_size), 4));
    EXPECT_FALSE(space.mapped(kVESK_KOVA_FL_BASE - 4, 4));
    EXPECT_EQ(space.end(), kVESK_KOVA_FL_BASE + 4 * kFlRegistersQuadlets);
  }
}

// What the three products offer together is what a host must handle: MIDI both ways on one,
// none on another, AC-3 on some receive entry, clock sources beyond the internal one.
TEST(KovaLayout, PresetsStayWithinWhatTheHostAccepts) {
  // These flags collect across all presets and bands. Each needs only one preset, in one band, to
  // hold it.
  bool midi_both_ways = false, midi_free = false, ac3 = false;
  for (const std::string& name : sim::kova_preset_names()) {
    SCOPED_TRACE(name);
    const sim::KovaLayout layout = sim::kova_preset(name)->layout;
    EXPECT_FALSE(layout.nickname.empty());
    EXPECT_EQ(layout.tx_entry_quadlets, kKovaEntryAc3Quadlets);
    EXPECT_EQ(layout.rx_entry_quadlets, kKovaEntryAc3Quadlets);
    // Every band's entries, and the same MIDI ports at each (the host's MIDI ports stay).
    const sim::KovaStreams power_on = sim::streams_at(layout, sim::RateBand::kLow);
    for (size_t band = 0; band < sim::kRateBands; ++band) {
      SCOPED_TRACE(band);
      const sim::KovaStreams streams = sim::streams_at(layout, sim::RateBand(band));
      EXPECT_GE(streams.tx.size(), 1u);
      EXPECT_LE(streams.tx.size(), kKovaTxCountMax);
      EXPECT_GE(streams.rx.size(), 1u);
      EXPECT_LE(streams.rx.size(), kKovaRxCountMax);
      uint32_t tx_midi = 0, rx_midi = 0;
      for (const auto* section : {&streams.tx, &streams.rx})
        for (size_t e = 0; e < section->size(); ++e) {
          const sim::KovaStream& s = (*section)[e];
          EXPECT_GE(s.audio_channels, 1u);
          EXPECT_LE(s.audio_channels, 17u);  // one name slot per channel
          EXPECT_EQ(s.channel_names.size(), s.audio_channels);
          for (const std::string& n : s.channel_names) EXPECT_LE(n.size(), kKovaNameChars);
          EXPECT_LE(s.midi_ports, 8u);
          const auto& at_power_on = section == &streams.tx ? power_on.tx : power_on.rx;
          // Entries beyond the power-on count have no reference, so only their own limits are
          // checked.
          if (e < at_power_on.size()) {
            EXPECT_EQ(s.midi_ports, at_power_on[e].midi_ports);
          }
          (section == &streams.tx ? tx_midi : rx_midi) += s.midi_ports;
          ac3 = ac3 || s.ac3_caps != 0;
        }
      // These are judged per band, so one band with MIDI both ways or none at all is enough.
      midi_both_ways = midi_both_ways || (tx_midi > 0 && rx_midi > 0);
      midi_free = midi_free || (tx_midi == 0 && rx_midi == 0);
    }

    // The internal source must be present, and a popcount above 1 means at least one more source
    // besides it.
    const uint32_t sources = kova::clock_caps_sources(layout.clock_caps);
    EXPECT_TRUE(sources & (1u << kVESK_KOVA_CLOCK_INTERNAL));
    EXPECT_GT(std::popcount(sources), 1);
    EXPECT_NE(kova::clock_caps_rates(layout.clock_caps), 0u);
    EXPECT_EQ(layout.clock_caps & ~0x1FFF'007Fu, 0u);  // rate bits 0-6, source bits 16-28
    const sim::RegisterSpace space = sim::build_register_space(layout);
    const uint32_t names_at =
        4 * sim::place_sections(layout).global_offset + kKovaGlobalClockSourceNames;
    // The name list always holds all kVESK_KOVA_CLOCK_COUNT names, whichever sources the caps
    // claim.
    EXPECT_EQ(kova::unpack_text_list(space.get_run(names_at, 64)).size(), kVESK_KOVA_CLOCK_COUNT);
  }
  EXPECT_TRUE(midi_both_ways);
  EXPECT_TRUE(midi_free);
  EXPECT_TRUE(ac3);
  // Instances of one model differ in their serial only.
  EXPECT_NE(sim::kova_preset("quel", 0)->identity.guid(),
            sim::kova_preset("quel", 1)->identity.guid());
}

TEST(KovaLayout, ShortSectionsLeaveOutTheFieldsBeyondThem) {
  sim::KovaModel model = *sim::kova_preset("tamberlo");
  model.layout.global_quadlets = kKovaGlobalMinQuadlets;  // stops after sample_rate
  model.layout.rx_entry_quadlets = 69;                    // no AC-3 words
  // AC-3 caps are set in the model but have no word to live in, so the register map must not show
  // them.
  model.layout.rx[0].ac3_caps = 0x3;
  // Offsets are in quadlets, so quadlet 0x1FF, just before TX, falls in the unmapped hole.
  model.layout.tx_offset = 0x200;  // placed apart, leaving a hole
  const sim::RegisterSpace space = sim::build_register_space(model.layout);
  const KOVA_SECTIONS s = sim::place_sections(model.layout);

  const uint32_t g = 4 * s.global_offset;
  EXPECT_TRUE(space.mapped(g + kKovaGlobalSampleRate, 4));
  EXPECT_FALSE(space.mapped(g + kKovaGlobalClockCaps, 4));
  EXPECT_FALSE(space.mapped(g + 4 * kKovaGlobalMinQuadlets, 4));
  EXPECT_EQ(s.tx_offset, 0x200u);
  EXPECT_FALSE(space.mapped(4 * 0x1FF, 4));
  // Two header quadlets plus the preset's one RX entry of 69 quadlets.
  EXPECT_EQ(s.rx_size, 2 + 69u);
  const uint32_t rx0 = kova::stream_entry_bytes(s.rx_offset, 69, 0);
  // audio_channels lies within the first 69 quadlets, so it keeps the preset's value of 8.
  EXPECT_EQ(space.get(rx0 + offsetof(KOVA_RX_ENTRY, audio_channels)), 8u);
  // 69 quadlets end inside ac3_caps: ac3_enable is not there.
  EXPECT_FALSE(space.mapped(rx0 + offsetof(KOVA_RX_ENTRY, ac3_enable), 4));
}

TEST_F(SimKovaDevice, RegistersAreBigEndianOnTheWireAndUnmappedAddressesFail) {
  const uint32_t nickname = device.global_byte(kKovaGlobalNickname);
  std::array<uint8_t, 4> wire{};
  // The raw bytes are read with no decoding, to see the wire order itself.
  ASSERT_TRUE(bus.read(bus.generation(), node(), kVESK_KOVA_REGISTER_BASE + nickname, wire).ok());
  // "Quel": Q first in the least significant byte of the value, so last on the wire.
  EXPECT_EQ(wire, (std::array<uint8_t, 4>{'l', 'e', 'u', 'Q'}));

  std::array<uint32_t, 10> sections{};
  // The ten-quadlet section table at byte 0 can be read as one block.
  ASSERT_EQ(read_quadlets(0, sections), Outcome::kComplete);
  EXPECT_EQ(sections[0], device.sections().global_offset);

  std::array<uint32_t, 1> one{};
  // `end` is the first byte past the RX section. A two-quadlet read starting on the last mapped
  // quadlet also fails, so a block must lie wholly in mapped space.
  const uint32_t end = 4 * (device.sections().rx_offset + device.sections().rx_size);
  EXPECT_EQ(read_quadlets(end, one), Outcome::kAddressError);
  std::array<uint32_t, 2> across{};
  EXPECT_EQ(read_quadlets(end - 4, across), Outcome::kAddressError);
  std::array<uint8_t, 2> half{};
  // A read that is not a whole quadlet fails as a type error even at a mapped address.
  EXPECT_EQ(bus.read(bus.generation(), node(), kVESK_KOVA_REGISTER_BASE, half).outcome,
            Outcome::kTypeError);

  // Writes land and reach the hook in host order; the section table is read-only.
  std::vector<std::pair<uint32_t, uint32_t>> seen;
  // The hook receives the byte offset and the decoded value, once for each write that lands.
  device.set_write_hook([&](uint32_t byte, uint32_t value) { seen.push_back({byte, value}); });
  const uint32_t select = device.global_byte(kKovaGlobalClockSelect);
  EXPECT_EQ(write_quadlet(select, 0x0401), Outcome::kComplete);
  EXPECT_EQ(device.peek(select), 0x0401u);
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, uint32_t>>{{select, 0x0401}}));
  // A mapped but read-only address fails as a type error; an unmapped one fails as an address
  // error.
  EXPECT_EQ(write_quadlet(0, 0x99), Outcome::kTypeError);
  EXPECT_EQ(write_quadlet(end, 0x99), Outcome::kAddressError);
}

TEST_F(SimKovaDevice, OwnerChangesOnlyByCompareSwapAndClearsAtReset) {
  const uint64_t mine = kova::owner_value(host_node(), kNotify);
  const uint64_t theirs = kova::owner_value(0xFFC5, 0x0001'0000'0080);
  // A plain quadlet write to the owner word's low half is refused; only a lock can change the
  // owner.
  EXPECT_EQ(write_quadlet(device.global_byte(kKovaGlobalOwner) + 4, 0), Outcome::kTypeError);

  // Of two contenders exactly one wins; the loser learns the winner's value.
  EXPECT_EQ(claim(kVESK_KOVA_NO_OWNER, mine), kVESK_KOVA_NO_OWNER);
  // The second claim expects no owner but finds `mine`. It fails and returns `mine`, the winner.
  EXPECT_EQ(claim(kVESK_KOVA_NO_OWNER, theirs), mine);
  EXPECT_EQ(device.owner(), mine);

  // A lock anywhere but the owner word is refused.
  uint64_t old = 0;
  // The status word is mapped but takes no 64-bit compare-swap, which is why this is a type error
  // and not an address error.
  EXPECT_EQ(bus.compare_swap64(bus.generation(), node(),
                               kVESK_KOVA_REGISTER_BASE + device.global_byte(kKovaGlobalStatus), 0,
                               1, &old)
                .outcome,
            Outcome::kTypeError);

  // With default options a reset clears the owner, so a host must claim again after every reset.
  bus.reset();
  EXPECT_EQ(device.owner(), kVESK_KOVA_NO_OWNER);
}

TEST_F(SimKovaDevice, NotifiesOnlyItsOwner) {
  // With no owner there is no node to send to.
  EXPECT_EQ(device.notify(kDeviceNotificationClockAccepted), Outcome::kNoNode);  // unowned
  claim(kVESK_KOVA_NO_OWNER, kova::owner_value(host_node(), kNotify));
  EXPECT_EQ(device.notify(kDeviceNotificationClockAccepted), Outcome::kComplete);
  EXPECT_EQ(device.notify(0x01), Outcome::kComplete);
  EXPECT_EQ(host.values(), (std::vector<uint32_t>{0x20, 0x01}));
  // Only the two delivered notifications count, not the one refused before the claim.
  EXPECT_EQ(device.counters().notifications, 2u);

  // An owner value pointing at an address the host never handed out.
  bus.reset();
  // This address lies 4 past the one the recording host handles, so the host side rejects the
  // write and notify reports an address error.
  claim(kVESK_KOVA_NO_OWNER, kova::owner_value(host_node(), kNotify + 4));
  EXPECT_EQ(device.notify(0x40), Outcome::kAddressError);
}

}  // namespace
