// Device discovery and stream sections: against simulated devices, and the pure parts (name
// split, stream order, name tables) on records set up by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ConfigDispatchLock.h"
#include "DeviceTable.h"
#include "Discovery.h"
#include "IsochStream.h"
#include "Settings.h"
#include "driver_fixture.h"
#include "ieee1394/1394.h"
#include "kernel/emu/Registry.h"
#include "kit/Mutex.h"
#include "kova/registers.h"

namespace orvane::testing {
namespace {

// The driver's service key. Nickname values live under it, with names built by nickname_name.
constexpr char16_t kServiceKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OrvaneFirewire";
constexpr NTSTATUS kBusError = STATUS_DEVICE_DATA_ERROR;

std::string repeat(char c, size_t n) {
  return std::string(n, c);
}

// Ends every name with a backslash and, when close is set, adds one more to close the list. For
// example, {"ABCD", "EFGH"} gives ABCD\EFGH\\.
std::string joined_names(std::initializer_list<const char*> names, bool close = true) {
  std::string list;
  for (const char* n : names) list += std::string(n) + '\\';
  if (close) list += '\\';
  return list;
}

// The registry value name the driver uses for one device's nickname, derived from the device's
// 64-bit GUID.
std::string nickname_name(ULONGLONG guid) {
  char name[kSettingNameBytes];
  name_nickname(name, guid);
  return name;
}

// Widens byte by byte, so it only gives the right text for ASCII input.
std::u16string wide(std::string_view text) {
  return std::u16string(text.begin(), text.end());
}

// ---- the name split on its own -----------------------------------------------------------------

TEST(ChannelNameSplit, StaysInsideTheListAndTheSlots) {
  std::string names18;
  for (int i = 1; i <= 18; ++i) names18 += "C" + std::to_string(i) + '\\';
  std::string singles;  // 128 one-character names fill the 256 bytes, no closing backslash
  for (int i = 0; i < 128; ++i) singles += "A\\";
  struct Case {
    const char* what;
    std::string list;
    ULONG channels;
    NTSTATUS status;
    std::vector<std::string> names;  // expected slots (the rest empty)
  };
  std::vector<std::string> first17;
  for (int i = 1; i <= 17; ++i) first17.push_back("C" + std::to_string(i));
  // Names are limited to 32 characters, and a list whose bytes run out before a backslash fails.
  // Only 17 names are kept, yet a 33-character name past them still fails. A double backslash
  // inside the list is an empty name. Zero channels succeeds even on a list with no backslash.
  const Case cases[] = {
      {"two names", "ABCD\\EFGH\\\\", 2, STATUS_SUCCESS, {"ABCD", "EFGH"}},
      {"32 characters", repeat('N', 32) + "\\\\", 1, STATUS_SUCCESS, {repeat('N', 32)}},
      {"33 characters", repeat('N', 33) + "\\\\", 1, STATUS_UNSUCCESSFUL, {}},
      {"no backslash", repeat('N', 256), 1, STATUS_UNSUCCESSFUL, {}},
      {"no backslash, zero padded", "ABC", 1, STATUS_UNSUCCESSFUL, {}},
      {"too few names", "ABCD\\\\", 3, STATUS_SUCCESS, {"ABCD"}},
      {"18 channels", names18 + "\\", 18, STATUS_SUCCESS, first17},
      {"a long name past the slots",
       names18.substr(0, names18.size() - 4) + repeat('L', 33) + "\\",
       18,
       STATUS_UNSUCCESSFUL,
       {}},
      {"1000 channels", singles, 1000, STATUS_SUCCESS, std::vector<std::string>(17, "A")},
      {"the bytes end inside a name", singles.substr(0, 254) + "BC", 128, STATUS_UNSUCCESSFUL, {}},
      {"no audio channels", repeat('N', 256), 0, STATUS_SUCCESS, {}},
      {"an empty name inside the list", "In 1\\\\In 3\\In 4\\\\", 4, STATUS_SUCCESS,
       {"In 1", "", "In 3", "In 4"}},
      {"an empty first name", "\\B\\\\", 2, STATUS_SUCCESS, {"", "B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each list must fit in kNameListBytes. The rest of the value-initialised block is zero, which
    // is how "ABC" gets its zero padding.
    ASSERT_LE(c.list.size(), kNameListBytes);
    // Exactly sized heap blocks: a read past the list or a write past the slots is an ASan stop.
    auto list = std::make_unique<UCHAR[]>(kNameListBytes);
    std::memcpy(list.get(), c.list.data(), c.list.size());
    auto slots = std::make_unique<char[]>(kNameSlots * kNameSlotBytes);
    // Every slot starts filled with 'x'. A successful split must therefore write or empty each
    // slot, not only those it has names for, or the checks below fail.
    std::memset(slots.get(), 'x', kNameSlots * kNameSlotBytes);
    // The flat block is viewed as the two-dimensional array that the function takes by reference.
    auto& slot_array = *reinterpret_cast<char(*)[kNameSlots][kNameSlotBytes]>(slots.get());
    EXPECT_EQ(channel_names_split(*reinterpret_cast<const UCHAR(*)[kNameListBytes]>(list.get()),
                                  c.channels, slot_array),
              c.status);
    // A failed split makes no promise about the slots, so they are not checked.
    if (!NT_SUCCESS(c.status)) continue;
    for (ULONG n = 0; n < kNameSlots; ++n) {
      const std::string expected = n < c.names.size() ? c.names[n] : "";
      EXPECT_EQ(slot_name(slot_array[n]), expected) << "slot " << n;
      // Each slot stays terminated at index kNameChars, including after a 32-character name.
      EXPECT_EQ(slot_array[n][kNameChars], '\0') << "slot " << n;
    }
  }
}

// ---- a hand-made system object for the pure table operations -----------------------------------

// Device slots with only what the table operations look at: a target, a GUID and the caches.
struct HandSystem {
  std::unique_ptr<SystemObject> sys = std::make_unique<SystemObject>();
  std::vector<std::unique_ptr<IsochStream>> streams;

  // A distinct non-null target per slot marks the slot as present. The GUID decides the sort
  // order.
  void device(ULONG slot, ULONGLONG guid) {
    sys->devices[slot].target = reinterpret_cast<PDEVICE_OBJECT>(uintptr_t(0x1000 + slot));
    sys->devices[slot].guid64 = guid;
    sys->devices[slot].state = kDeviceStateActive;
  }
  // Places the stream at position k of the talk or listen table. The vector keeps ownership, so
  // the raw pointers in the table stay valid for the life of the object.
  IsochStream* stream(ULONG kind, ULONG k, ULONG slot, ULONG entry, ULONG channels = 0) {
    auto s = std::make_unique<IsochStream>();
    s->slot = slot;
    s->entry = entry;
    s->kind = kind;
    s->audio_channels = channels;
    IsochStream* raw = s.get();
    (kind == kStreamTalk ? sys->talk() : sys->listen())[k] = raw;
    streams.push_back(std::move(s));
    return raw;
  }
};

TEST(StreamOrder, SortsByGuidThenEntryAndClosesHoles) {
  constexpr ULONG kHole = ~0u;
  // A has the larger GUID, so B's streams sort first whatever positions they start in.
  constexpr ULONG kA = 0, kB = 1;  // slots of GUID 0x10 and GUID 0x08
  struct Case {
    const char* what;
    ULONG kind;
    std::vector<std::pair<ULONG, ULONG>> tables;        // (slot, entry) per position
    std::vector<std::pair<ULONGLONG, ULONG>> expected;  // (guid, entry)
  };
  const Case cases[] = {
      {"two devices, two RX entries each",
       kStreamTalk,
       {{kA, 0}, {kA, 1}, {kB, 0}, {kB, 1}},
       {{0x08, 0}, {0x08, 1}, {0x10, 0}, {0x10, 1}}},
      // Only B's presence must not reverse A's inputs.
      {"receive ties keep the entry order",
       kStreamListen,
       {{kA, 0}, {kA, 1}, {kB, 0}},
       {{0x08, 0}, {0x10, 0}, {0x10, 1}}},
      {"created out of order", kStreamListen, {{kA, 1}, {kA, 0}}, {{0x10, 0}, {0x10, 1}}},
      {"a hole left by a failed device",
       kStreamTalk,
       {{kA, 1}, {kHole, 0}, {kB, 0}, {kHole, 0}, {kA, 0}},
       {{0x08, 0}, {0x10, 0}, {0x10, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HandSystem h;
    h.device(kA, 0x10);
    h.device(kB, 0x08);
    // Positions marked kHole stay empty in the table before the sort.
    for (ULONG k = 0; k < c.tables.size(); ++k)
      if (c.tables[k].first != kHole) h.stream(c.kind, k, c.tables[k].first, c.tables[k].second);
    stream_order(*h.sys);
    IsochStream** table = c.kind == kStreamTalk ? h.sys->talk() : h.sys->listen();
    // After the sort, the expected streams fill positions from 0 upward and every later position
    // up to kStreams is null, so holes close. For example, the hole case has three streams spread
    // over five positions and ends with them at 0, 1 and 2.
    for (ULONG k = 0; k < kStreams; ++k) {
      if (k >= c.expected.size()) {
        EXPECT_EQ(table[k], nullptr) << "position " << k;
        continue;
      }
      ASSERT_NE(table[k], nullptr) << "position " << k;
      EXPECT_EQ(h.sys->devices[table[k]->slot].guid64, c.expected[k].first) << "position " << k;
      EXPECT_EQ(table[k]->entry, c.expected[k].second) << "position " << k;
    }
  }
}

TEST(ChannelNames, TablesAndTotalsStopAtThreeHundredForty) {
  HandSystem h;
  h.device(0, 0x10);
  DEVICE_RECORD& r = h.sys->devices[0];
  // The nickname prefixes every channel name as "Desk", a space, then the slot name.
  std::memcpy(r.global + kKovaGlobalNickname, "Desk", 4);
  r.tx_count = 2;
  r.rx_count = 4;
  // Talk streams take their names from the device's RX entries. Entry e gives "Out e" in slot 0
  // and 32 W's in slot 1.
  for (ULONG e = 0; e < 4; ++e) {
    r.rx_entries[e].audio_channels = kMaxAudioChannels;
    std::snprintf(r.rx_entries[e].names[0], kNameSlotBytes, "Out %u", unsigned(e));
    std::memset(r.rx_entries[e].names[1], 'W', kNameChars);  // 32 characters, terminated
  }
  for (ULONG e = 0; e < 2; ++e) r.tx_entries[e].audio_channels = kMaxAudioChannels;

  ULONG position = 0;
  // Each stream asks for 127 channels, so the starts fall at 0, 127 and 254. The third stream is
  // cut to 86 channels by the 340-channel limit, which leaves position 340 for a fourth stream
  // that gets none.
  const ULONG expected_first[] = {0, 127, 254, 340};
  for (ULONG k = 0; k < 4; ++k) {
    IsochStream* s = h.stream(kStreamTalk, k, 0, k, kMaxAudioChannels);
    EXPECT_EQ(channel_names_build(*h.sys, &position, k, kStreamTalk), STATUS_SUCCESS);
    EXPECT_EQ(s->channel_position, expected_first[k]) << "stream " << k;
  }
  EXPECT_EQ(position, kChannels);
  const auto& out = h.sys->output_names;
  EXPECT_STREQ(out[0].name, "Desk Out 0");
  EXPECT_EQ(out[1].name, "Desk " + repeat('W', 32));
  EXPECT_STREQ(out[127].name, "Desk Out 1");
  EXPECT_EQ(out[127].stream, 1u);
  EXPECT_EQ(out[127].channel, 0u);
  EXPECT_EQ(out[339].stream, 2u);
  // Channel 85 of stream 2 sits at 254 + 85 = 339, the last position.
  EXPECT_EQ(out[339].channel, 85u);
  EXPECT_STREQ(out[339].name, "Desk ");  // channels past the 17 slots have no name of their own
  EXPECT_EQ(h.sys->asio_open, 0u);       // the field after the table is untouched

  // Position 4 of the talk table holds no stream, so the build fails.
  EXPECT_EQ(channel_names_build(*h.sys, &position, 4, kStreamTalk), STATUS_UNSUCCESSFUL);
  // Inputs total two TX entries of 127 channels, giving 254. Outputs would total 4 × 127 = 508 and
  // stop at kChannels.
  channel_totals(*h.sys, r);
  EXPECT_EQ(h.sys->input_channels, 254u);
  EXPECT_EQ(h.sys->output_channels, kChannels);
}

// ---- against simulated devices
// -------------------------------------------------------------------

// Register pokes undone when the object goes (cases of one table share a device).
class Pokes {
 public:
  // Restores in reverse order, so a register poked twice ends at the value it had before the first
  // poke.
  ~Pokes() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) it->device->poke(it->at, it->value);
  }
  // The current value is read and saved before the poke, and a poke the device refuses fails the
  // test.
  void operator()(sim::KovaDevice& d, uint32_t at, uint32_t value) {
    saved_.push_back({&d, at, d.peek(at)});
    EXPECT_TRUE(d.poke(at, value)) << std::hex << at;
  }
  // A KOVA_TEXT field of `quadlets` at `at`, zero padded.
  void text(sim::KovaDevice& d, uint32_t at, std::string_view bytes, size_t quadlets) {
    // set_text_char packs the characters into quadlets. Text longer than 4 × quadlets bytes is
    // cut, and shorter text leaves zero quadlets. Each quadlet then goes through the saving poke,
    // so the whole field is restored later.
    std::vector<uint32_t> field(quadlets, 0);
    for (size_t i = 0; i < bytes.size() && i < 4 * quadlets; ++i)
      kova::set_text_char(field, i, bytes[i]);
    for (size_t q = 0; q < quadlets; ++q) (*this)(d, at + uint32_t(4 * q), field[q]);
  }

 private:
  struct Saved {
    sim::KovaDevice* device;
    uint32_t at;
    uint32_t value;
  };
  std::vector<Saved> saved_;
};

class DiscoveryTest : public DriverTest {
 protected:
  // Three devices put the host at node 3.
  DiscoveryTest() : DriverTest({"tamberlo", "quel", "varnisk"}) {
    services.streams = false;  // the device table alone: no bandwidth in play
  }

  void SetUp() override { install(); }
  // The write hooks capture this fixture, and the stream table points into streams_, which is
  // destroyed with the fixture. Both are cleared so the driver is left with no reference to
  // either.
  void TearDown() override {
    for (const auto& d : machine.devices()) d->set_write_hook(nullptr);
    for (IsochStream*& s : sys().streams) s = nullptr;
  }

  sim::KovaDevice& tamberlo() { return machine.device(0); }
  sim::KovaDevice& quel() { return machine.device(1); }
  sim::KovaDevice& varnisk() { return machine.device(2); }

  // Finds the occupied slot that holds the device's GUID. With no match it records a failure and
  // falls back to slot 0.
  ULONG slot_of(const sim::KovaDevice& d) {
    for (ULONG s = 0; s < kDevices; ++s)
      if (sys().devices[s].target && sys().devices[s].guid64 == d.guid()) return s;
    ADD_FAILURE() << "device not registered";
    return 0;
  }
  DEVICE_RECORD& record(const sim::KovaDevice& d) { return sys().devices[slot_of(d)]; }

  // What the reconfiguration reads before discovery: the section table and the global section.
  void prepare(sim::KovaDevice& d) {
    DEVICE_RECORD& r = record(d);
    ConfigDispatchLock lock(sys());
    // The record's section table is read as quadlets from offset 0.
    ASSERT_EQ(register_read_quadlets(r, 0, sizeof(r.sections), r.sections), STATUS_SUCCESS);
    std::memset(r.global, 0, sizeof(r.global));
    // sections[1] gives the global section's length in quadlets and sections[0] its offset. The
    // copy is capped at kGlobalCopyBytes, and the zeroing above leaves any shorter tail empty.
    const ULONG bytes = std::min<ULONG>(4 * r.sections[1], kGlobalCopyBytes);
    ASSERT_EQ(register_read_quadlets(r, 4 * r.sections[0], bytes, r.global), STATUS_SUCCESS);
  }
  NTSTATUS run_discovery(sim::KovaDevice& d) {
    ConfigDispatchLock lock(sys());
    return device_discover(sys(), record(d), slot_of(d));
  }
  // Reads the sections first under one lock scope, then discovers under a second one.
  NTSTATUS discover(sim::KovaDevice& d) {
    prepare(d);
    return run_discovery(d);
  }

  // Offsets come from the simulated device's own section table and not from the record.
  static uint32_t section_offset(sim::KovaDevice& d, Section s) {
    const KOVA_SECTIONS sections = d.sections();
    return s == Section::Tx ? sections.tx_offset : sections.rx_offset;
  }
  // The section's first quadlet is its entry count, which is where the cases poke counts. The
  // second quadlet holds the entry size in quadlets.
  static uint32_t section_at(sim::KovaDevice& d, Section s) {
    return kova::section_bytes(section_offset(d, s));
  }
  // Entry i's byte address comes from the section offset and the entry size read live from the
  // device, plus the field's byte offset.
  static uint32_t entry_at(sim::KovaDevice& d, Section s, uint32_t i, uint32_t field) {
    const uint32_t entry_size = d.peek(section_at(d, s) + 4);
    return kova::stream_entry_bytes(section_offset(d, s), entry_size, i) + field;
  }

  uint64_t reads(sim::KovaDevice& d) { return d.counters().reads; }

  // The device's landed writes, in order: (byte offset, value).
  using Writes = std::vector<std::pair<uint32_t, uint32_t>>;
  // Every landed write is appended under writes_lock_, which take_writes also takes. The optional
  // after callback runs outside the lock and receives the written offset.
  void watch_writes(sim::KovaDevice& d, std::function<void(uint32_t)> after = {}) {
    d.set_write_hook([this, after](uint32_t at, uint32_t value) {
      {
        std::lock_guard guard(writes_lock_);
        writes_.push_back({at, value});
      }
      if (after) after(at);
    });
  }
  // Swapping in an empty list means each case sees only the writes made since the previous take.
  Writes take_writes() {
    std::lock_guard guard(writes_lock_);
    return std::exchange(writes_, {});
  }

  // Streams get S400 speed together with the given entry and isochronous channel. streams_ owns
  // them, and TearDown clears the table before they are destroyed.
  IsochStream* stream(ULONG kind, ULONG k, sim::KovaDevice& d, ULONG entry, ULONG channel) {
    streams_.push_back(std::make_unique<IsochStream>());
    IsochStream* s = streams_.back().get();
    s->slot = slot_of(d);
    s->entry = entry;
    s->kind = kind;
    s->speed = kSpeedS400;
    s->channel = channel;
    (kind == kStreamTalk ? sys().talk() : sys().listen())[k] = s;
    return s;
  }

 private:
  std::mutex writes_lock_;
  Writes writes_;
  std::vector<std::unique_ptr<IsochStream>> streams_;
};

TEST_F(DiscoveryTest, ReadsTheHostAndEveryEntryOfEachPreset) {
  for (sim::KovaDevice* d : {&tamberlo(), &quel(), &varnisk()}) {
    const sim::KovaLayout& layout = d->model().layout;
    SCOPED_TRACE(layout.nickname);
    ASSERT_EQ(discover(*d), STATUS_SUCCESS);
    const DEVICE_RECORD& r = record(*d);
    EXPECT_EQ(r.state, kDeviceStateActive);
    // Node ID 0xFFC3: node 3 on the local bus.
    EXPECT_EQ(r.host_node, 3u);
    EXPECT_EQ(r.host_bus, 0x3FFu);
    const UCHAR caps[4] = {0x01, 0x08, 0x20, 0x10};
    EXPECT_EQ(std::memcmp(r.host_caps, caps, 4), 0);
    // The owner value the device holds is the driver's own claim.
    EXPECT_EQ(d->owner(), owner_value_of(r));

    ASSERT_EQ(r.tx_count, layout.tx.size());
    ASSERT_EQ(r.rx_count, layout.rx.size());
    // Compares every slot: the named ones against the layout, and the rest must be empty.
    const auto names_match = [](const auto& cache, const sim::KovaStream& s) {
      for (ULONG n = 0; n < kNameSlots; ++n)
        EXPECT_EQ(slot_name(cache.names[n]), n < s.channel_names.size() ? s.channel_names[n] : "");
    };
    for (ULONG i = 0; i < r.tx_count; ++i) {
      EXPECT_EQ(r.tx_entries[i].audio_channels, layout.tx[i].audio_channels);
      EXPECT_EQ(r.tx_entries[i].midi_ports, layout.tx[i].midi_ports);
      // No channel has been written yet, so the TX entries report none.
      EXPECT_EQ(r.tx_entries[i].iso_channel, kKovaIsoChannelNone);
      names_match(r.tx_entries[i], layout.tx[i]);
    }
    for (ULONG i = 0; i < r.rx_count; ++i) {
      EXPECT_EQ(r.rx_entries[i].audio_channels, layout.rx[i].audio_channels);
      EXPECT_EQ(r.rx_entries[i].midi_ports, layout.rx[i].midi_ports);
      EXPECT_EQ(r.rx_entries[i].ac3_caps, layout.rx[i].ac3_caps);
      names_match(r.rx_entries[i], layout.rx[i]);
    }
    EXPECT_EQ(cached_nickname(r), layout.nickname);
  }
}

TEST_F(DiscoveryTest, DevicesThatAreNotActiveAreNotDiscoveredAndDoNotSucceed) {
  DEVICE_RECORD& r = record(quel());
  prepare(quel());
  // ULONG(4) is a state value with no name of its own, and it is refused like the named ones.
  for (ULONG state : {kDeviceStateStreamFailed, kDeviceStateDisabled, kDeviceStateFailed,
                      kDeviceStateRemoved, ULONG(4)}) {
    SCOPED_TRACE(state);
    r.state = state;
    const uint64_t before = reads(quel());
    // Discovery fails, the state is left as it was, and no register read reaches the device.
    EXPECT_FALSE(NT_SUCCESS(run_discovery(quel())));
    EXPECT_EQ(r.state, state);
    EXPECT_EQ(reads(quel()), before);
  }
  r.state = kDeviceStateActive;
}

TEST_F(DiscoveryTest, ADeviceOwnedElsewhereIsLeftWithItsSectionsUnread) {
  DEVICE_RECORD& r = record(quel());
  {
    // The host's claim is released first so the device can hold another owner.
    ConfigDispatchLock lock(sys());
    owner_drop(sys(), slot_of(quel()));
  }
  const uint32_t owner_at = quel().global_byte(kKovaGlobalOwner);
  // An owner value naming node 0 on the local bus rather than the host, which is at node 3.
  const uint64_t foreign = kova::owner_value(kova::node_id(0x3FF, 0), 0xFFFF'F000'0800);
  // The high half goes into the first owner quadlet and the low half into the next.
  quel().poke(owner_at, uint32_t(foreign >> 32));
  quel().poke(owner_at + 4, uint32_t(foreign));
  prepare(quel());
  const uint64_t before = reads(quel());
  // Discovery sees the foreign owner and stops: no section is read, the owner stays unchanged and
  // no notification buffer is set up.
  EXPECT_FALSE(NT_SUCCESS(run_discovery(quel())));
  EXPECT_EQ(r.state, kDeviceStateOwnedElsewhere);
  EXPECT_EQ(reads(quel()), before);
  EXPECT_EQ(quel().owner(), foreign);
  EXPECT_EQ(r.notify_mdl, nullptr);
}

TEST_F(DiscoveryTest, CountsOutsideTheirRangeFailTheDeviceBeforeAnyEntryIsRead) {
  DEVICE_RECORD& r = record(quel());
  // For each section the cases are zero, a small count that is refused (3 for TX, 5 for RX) and
  // all ones.
  const std::pair<Section, uint32_t> cases[] = {
      {Section::Tx, 0}, {Section::Tx, 3}, {Section::Tx, 0xFFFFFFFF},
      {Section::Rx, 0}, {Section::Rx, 5}, {Section::Rx, 0xFFFFFFFF},
  };
  for (const auto& [section, count] : cases) {
    SCOPED_TRACE(::testing::Message() << (section == Section::Tx ? "TX " : "RX ") << count);
    // A Pokes object per iteration restores the count at the end of each case.
    Pokes poke;
    poke(quel(), section_at(quel(), section), count);
    prepare(quel());
    const uint64_t before = reads(quel());
    EXPECT_EQ(run_discovery(quel()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(r.state, kDeviceStateFailed);
    EXPECT_EQ(reads(quel()), before + 2);  // the two section headers
    // Reset because discovery skips records that are not active, and the next case must reach the
    // count check.
    r.state = kDeviceStateActive;
  }
}

TEST_F(DiscoveryTest, EntriesTheHostCannotCarryFailTheDevice) {
  sim::KovaDevice& d = varnisk();
  DEVICE_RECORD& r = record(d);
  const auto tx = [&](uint32_t i, uint32_t field) { return entry_at(d, Section::Tx, i, field); };
  const auto rx = [&](uint32_t i, uint32_t field) { return entry_at(d, Section::Rx, i, field); };
  // Byte offset of the name list inside a TX entry; the name cases write 64 quadlets, 256 bytes,
  // there.
  const uint32_t tx_names = offsetof(KOVA_TX_ENTRY, channel_names);
  struct Case {
    const char* what;
    std::function<void(Pokes&)> arrange;
    NTSTATUS status;
  };
  // The limits shown: 127 channels pass and 128 fail. Nine MIDI ports in one entry fail. Per
  // direction, 4 × 4 = 16 ports pass and 4 × 5 = 20 fail. Entries shorter than kMinEntryQuadlets
  // fail. A 32-character first name passes and a 33-character one fails.
  const Case cases[] = {
      {"second TX entry without audio",
       [&](Pokes& p) { p(d, tx(1, offsetof(KOVA_TX_ENTRY, audio_channels)), 0); }, STATUS_SUCCESS},
      {"127 channels, 16 names",
       [&](Pokes& p) { p(d, tx(0, offsetof(KOVA_TX_ENTRY, audio_channels)), 127); },
       STATUS_SUCCESS},
      {"128 channels", [&](Pokes& p) { p(d, tx(0, offsetof(KOVA_TX_ENTRY, audio_channels)), 128); },
       STATUS_UNSUCCESSFUL},
      {"9 MIDI ports in one entry",
       [&](Pokes& p) { p(d, rx(0, offsetof(KOVA_RX_ENTRY, midi_ports)), 9); }, STATUS_UNSUCCESSFUL},
      {"16 MIDI ports in one direction",
       [&](Pokes& p) {
         for (uint32_t i = 0; i < 4; ++i) p(d, rx(i, offsetof(KOVA_RX_ENTRY, midi_ports)), 4);
       },
       STATUS_SUCCESS},
      {"20 MIDI ports in one direction",
       [&](Pokes& p) {
         for (uint32_t i = 0; i < 4; ++i) p(d, rx(i, offsetof(KOVA_RX_ENTRY, midi_ports)), 5);
       },
       STATUS_UNSUCCESSFUL},
      {"entries too short for their names",
       [&](Pokes& p) { p(d, section_at(d, Section::Rx) + 4, kMinEntryQuadlets - 1); },
       STATUS_UNSUCCESSFUL},
      {"a first name of 32 characters",
       [&](Pokes& p) { p.text(d, tx(0, tx_names), repeat('N', 32) + "\\\\", 64); }, STATUS_SUCCESS},
      {"a first name of 33 characters",
       [&](Pokes& p) { p.text(d, tx(0, tx_names), repeat('N', 33) + "\\\\", 64); },
       STATUS_UNSUCCESSFUL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pokes poke;
    c.arrange(poke);
    EXPECT_EQ(discover(d), c.status);
    // A failed discovery marks the device failed; a successful one leaves it active.
    EXPECT_EQ(r.state, NT_SUCCESS(c.status) ? kDeviceStateActive : kDeviceStateFailed);
    r.state = kDeviceStateActive;
  }

  // The last successful shapes, checked in full.
  {
    Pokes poke;
    // Entry 1 loses its audio, while entry 0 gets three channels but only two names.
    poke(d, tx(1, offsetof(KOVA_TX_ENTRY, audio_channels)), 0);
    poke.text(d, tx(0, tx_names), joined_names({"ABCD", "EFGH"}), 64);
    poke(d, tx(0, offsetof(KOVA_TX_ENTRY, audio_channels)), 3);
    ASSERT_EQ(discover(d), STATUS_SUCCESS);
    EXPECT_EQ(slot_name(r.tx_entries[0].names[0]), "ABCD");
    EXPECT_EQ(slot_name(r.tx_entries[0].names[1]), "EFGH");
    // The third channel has no name, so its slot is empty.
    EXPECT_EQ(slot_name(r.tx_entries[0].names[2]), "");
    // An entry without audio leaves every slot empty.
    for (ULONG n = 0; n < kNameSlots; ++n) EXPECT_EQ(slot_name(r.tx_entries[1].names[n]), "");
  }
}

TEST_F(DiscoveryTest, AnRxEntryOfSixtyNineQuadletsCarriesNoAc3EvenWithAMaskThere) {
  // A quel model whose RX entries are 69 quadlets long, too short to reach the field where a full
  // entry keeps ac3_caps.
  sim::KovaModel model = *sim::kova_preset("quel", 7);
  model.layout.rx_entry_quadlets = 69;
  sim::KovaDevice* short_entries = machine.add_device(model);
  ASSERT_NE(short_entries, nullptr);
  // Settling lets the added device register before it is discovered.
  settle();
  // The mask lies in the entry's last quadlet, where a full entry keeps `ac3_caps`.
  ASSERT_EQ(short_entries->peek(
                entry_at(*short_entries, Section::Rx, 1, offsetof(KOVA_RX_ENTRY, ac3_caps))),
            0x3u);
  ASSERT_EQ(discover(*short_entries), STATUS_SUCCESS);
  EXPECT_EQ(record(*short_entries).rx_entries[1].ac3_caps, 0u);
  ASSERT_EQ(discover(quel()), STATUS_SUCCESS);
  // The standard quel, with full-length entries, reports the mask 0x3 on entry 1.
  EXPECT_EQ(record(quel()).rx_entries[1].ac3_caps, 0x3u);
}

TEST_F(DiscoveryTest, TheRegistryNicknameWinsAndAMissingOneIsStoredWhole) {
  // 7 + 57 = 64 characters.
  const std::string nick64 = "Studio-" + repeat('n', 57);
  ASSERT_EQ(nick64.size(), 64u);
  struct Case {
    const char* what;
    sim::KovaDevice* device;
    std::function<void(Pokes&, const std::string& value_name)> arrange;
    std::string cached;
    std::optional<std::string> stored;  // the registry value afterwards
  };
  const Case cases[] = {
      {"registry value", &quel(),
       [&](Pokes&, const std::string& name) {
         // A registry value present before discovery is used in place of the device's own nickname
         // and stays as written.
         ASSERT_EQ(settings_write_string(sys().service_path, name.c_str(), "Front Rack"),
                   STATUS_SUCCESS);
       },
       "Front Rack", "Front Rack"},
      {"missing value, 64 characters without a zero byte", &varnisk(),
       [&](Pokes& p, const std::string&) {
         // Sixteen quadlets hold exactly 64 characters, so the device's nickname field has no zero
         // byte. The whole 64 characters are cached and stored.
         p.text(varnisk(), varnisk().global_byte(kKovaGlobalNickname), nick64, 16);
       },
       nick64, nick64},
      {"a value longer than 64 characters", &tamberlo(),
       [&](Pokes&, const std::string& name) {
         // A 65-character registry value is not used: the cache keeps the device's own name, and
         // the value is left as written.
         machine.kernel().registry().set_string(kServiceKey, wide(name), wide(repeat('L', 65)));
       },
       "Tamberlo", repeat('L', 65)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = nickname_name(c.device->guid());
    // The boot's rebuild stored the device's own nickname already; each case starts without it.
    machine.kernel().registry().delete_value(kServiceKey, wide(name));
    Pokes poke;
    c.arrange(poke, name);
    ASSERT_EQ(discover(*c.device), STATUS_SUCCESS);
    EXPECT_EQ(cached_nickname(record(*c.device)), c.cached);
    // The registry value as it stands after discovery.
    const auto stored = machine.kernel().registry().string(kServiceKey, wide(name));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, wide(*c.stored));
  }

  // A value that cannot be read is neither used nor replaced.
  const std::string name = nickname_name(quel().guid());
  // Reading quel's value fails. The "Front Rack" written by the first case for the same GUID must
  // survive.
  machine.kernel().registry().fail_value_reads(wide(name), STATUS_ACCESS_DENIED);
  ASSERT_EQ(discover(quel()), STATUS_SUCCESS);
  machine.kernel().registry().clear_read_failures();
  // With the value unreadable, the device's own nickname is cached.
  EXPECT_EQ(cached_nickname(record(quel())), "Quel");
  EXPECT_EQ(machine.kernel().registry().string(kServiceKey, wide(name)), wide("Front Rack"));
}

TEST_F(DiscoveryTest, ASixtyFourCharacterNicknameComposesNicknameSpaceNameAndNothingMore) {
  const std::string nick64 = repeat('V', 64);
  machine.kernel().registry().delete_value(kServiceKey, wide(nickname_name(varnisk().guid())));
  Pokes poke;
  poke.text(varnisk(), varnisk().global_byte(kKovaGlobalNickname), nick64, 16);
  ASSERT_EQ(discover(varnisk()), STATUS_SUCCESS);
  // Listen position 0, varnisk entry 1 and isochronous channel 5; the stream's width is set to 16
  // next.
  IsochStream* s = stream(kStreamListen, 0, varnisk(), 1, 5);
  s->audio_channels = 16;
  // Starting at position 3, sixteen channels take positions 3 to 18, and 19 becomes the next free
  // position.
  ULONG position = 3;
  ASSERT_EQ(channel_names_build(sys(), &position, 0, kStreamListen), STATUS_SUCCESS);
  EXPECT_EQ(position, 19u);
  EXPECT_EQ(s->channel_position, 3u);
  // The full 64-character nickname, a space, then the entry's name: nothing is cut.
  EXPECT_EQ(std::string(sys().input_names[3].name), nick64 + " ADAT A1");
  EXPECT_EQ(std::string(sys().input_names[18].name), nick64 + " ADAT B8");
  EXPECT_EQ(sys().input_names[18].stream, 0u);
  // Position 18 is channel 15, the last of the stream's 16.
  EXPECT_EQ(sys().input_names[18].channel, 15u);
}

TEST_F(DiscoveryTest, ChangeChecksCompareTheLiveSectionsWithTheCache) {
  sim::KovaDevice& d = varnisk();  // TX MIDI 2, 0; RX MIDI 2, 0, 0 (and a fourth entry)
  DEVICE_RECORD& r = record(d);
  const auto tx = [&](uint32_t i, uint32_t field) { return entry_at(d, Section::Tx, i, field); };
  const auto rx = [&](uint32_t i, uint32_t field) { return entry_at(d, Section::Rx, i, field); };
  Pokes configured;
  // iso_channel (field 0) is set to 1 and 2 on the TX entries and to 3 through 6 on the RX
  // entries. The live sections and the cache therefore start out equal.
  for (uint32_t i = 0; i < 2; ++i) configured(d, tx(i, 0), 1 + i);
  for (uint32_t i = 0; i < 4; ++i) configured(d, rx(i, 0), 3 + i);
  // Discovered with three RX entries, so that a fourth can appear.
  configured(d, section_at(d, Section::Rx), 3);
  ASSERT_EQ(discover(d), STATUS_SUCCESS);
  ASSERT_EQ(r.rx_count, 3u);

  // drop_in and drop_out are the expected MIDI drop flags. A reads value of 0 means the read count
  // is not checked.
  struct Case {
    const char* what;
    Section section;
    ULONG entry;
    std::function<void(Pokes&)> arrange;
    bool changed;
    UCHAR drop_in, drop_out;
    NTSTATUS status = STATUS_SUCCESS;
    uint64_t reads = 0;  // device reads, when the case is about them
  };
  const uint32_t tx_midi = offsetof(KOVA_TX_ENTRY, midi_ports);
  const uint32_t rx_midi = offsetof(KOVA_RX_ENTRY, midi_ports);
  // A TX count change, an RX width change and an RX iso_channel of all ones each count as a
  // change. MIDI appearing on an RX entry sets drop_midi_out, and MIDI vanishing from a TX entry
  // sets drop_midi_in. An all-ones count is caught after a single read, with the flag of that
  // direction set.
  const Case cases[] = {
      {"unchanged TX", Section::Tx, 0, [](Pokes&) {}, false, 0, 0, STATUS_SUCCESS, 4},
      {"unchanged RX", Section::Rx, 2, [](Pokes&) {}, false, 0, 0},
      {"TX count", Section::Tx, 0, [&](Pokes& p) { p(d, section_at(d, Section::Tx), 1); }, true, 0,
       0},
      {"RX width", Section::Rx, 1,
       [&](Pokes& p) { p(d, rx(1, offsetof(KOVA_RX_ENTRY, audio_channels)), 15); }, true, 0, 0},
      {"iso_channel not configured", Section::Rx, 1, [&](Pokes& p) { p(d, rx(1, 0), ~0u); }, true,
       0, 0},
      {"MIDI gained", Section::Rx, 1, [&](Pokes& p) { p(d, rx(1, rx_midi), 1); }, true, 0, 1},
      {"MIDI vanished", Section::Tx, 0, [&](Pokes& p) { p(d, tx(0, tx_midi), 0); }, true, 1, 0},
      {"a new entry without MIDI", Section::Rx, 0,
       [&](Pokes& p) { p(d, section_at(d, Section::Rx), 4); }, true, 0, 0},
      {"a new entry with MIDI", Section::Rx, 0,
       [&](Pokes& p) {
         p(d, section_at(d, Section::Rx), 4);
         p(d, rx(3, rx_midi), 1);
       },
       true, 0, 1},
      {"MIDI check skipped once the flag is set", Section::Rx, 1,
       [&](Pokes& p) {
         // With the flag already set, the RX MIDI change is not reported, and the check makes 3
         // reads.
         r.drop_midi_out = 1;
         p(d, rx(1, rx_midi), 1);
       },
       false, 0, 1, STATUS_SUCCESS, 3},
      {"TX count 0xFFFFFFFF", Section::Tx, 1,
       [&](Pokes& p) { p(d, section_at(d, Section::Tx), ~0u); }, true, 1, 0, STATUS_SUCCESS, 1},
      {"RX count 0xFFFFFFFF", Section::Rx, 0,
       [&](Pokes& p) { p(d, section_at(d, Section::Rx), ~0u); }, true, 0, 1, STATUS_SUCCESS, 1},
      {"a failed read", Section::Tx, 0, [&](Pokes&) { machine.bus().fail_next(d, 100, kBusError); },
       false, 0, 0, STATUS_UNSUCCESSFUL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both flags are cleared before each case because a check may set them.
    r.drop_midi_in = r.drop_midi_out = 0;
    Pokes poke;
    c.arrange(poke);
    const uint64_t before = reads(d);
    // changed starts at the opposite of the expected value, so the test sees that the function
    // wrote it.
    bool changed = !c.changed;
    const NTSTATUS status = c.section == Section::Tx ? tx_entry_changed(r, c.entry, &changed)
                                                     : rx_entry_changed(r, c.entry, &changed);
    // Clears the injected failures left over from the failed-read case.
    machine.bus().fail_next(d, 0, kBusError);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(r.drop_midi_in, c.drop_in);
    EXPECT_EQ(r.drop_midi_out, c.drop_out);
    if (c.reads) {
      EXPECT_EQ(reads(d) - before, c.reads);
    }
  }
  EXPECT_EQ(r.rx_count, 3u);  // the checks never touch the cache
  EXPECT_EQ(r.tx_entries[0].midi_ports, 2u);
}

TEST_F(DiscoveryTest, StreamChannelWritesGoEntryFirstThenStartIndexOrSpeed) {
  ASSERT_EQ(discover(quel()), STATUS_SUCCESS);
  const auto tx = [&](uint32_t i, uint32_t field) {
    return entry_at(quel(), Section::Tx, i, field);
  };
  const auto rx = [&](uint32_t i, uint32_t field) {
    return entry_at(quel(), Section::Rx, i, field);
  };
  struct Case {
    const char* what;
    ULONG kind, entry, channel, speed;
    Writes writes;
  };
  // Talk streams write the device's RX entry: iso_channel at +0, then 0 at +4. Listen streams
  // write the TX entry: iso_channel at +0, then a speed code at +0xC. The code is 2 for S400, 1
  // for S200, and 0 for S100 or for an unknown speed such as 8.
  const Case cases[] = {
      {"talk", kStreamTalk, 1, 7, kSpeedS400, {{rx(1, 0), 7}, {rx(1, 4), 0}}},
      {"listen S400", kStreamListen, 0, 9, SPEED_FLAGS_400, {{tx(0, 0), 9}, {tx(0, 0xC), 2}}},
      {"listen S200", kStreamListen, 1, 10, SPEED_FLAGS_200, {{tx(1, 0), 10}, {tx(1, 0xC), 1}}},
      {"listen S100", kStreamListen, 1, 11, SPEED_FLAGS_100, {{tx(1, 0), 11}, {tx(1, 0xC), 0}}},
      {"listen, unknown speed", kStreamListen, 1, 12, 8, {{tx(1, 0), 12}, {tx(1, 0xC), 0}}},
  };
  watch_writes(quel());
  const DEVICE_RECORD& r = record(quel());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case replaces position 2 of its table.
    stream(c.kind, 2, quel(), c.entry, c.channel)->speed = c.speed;
    EXPECT_EQ(stream_channel_write(sys(), 2, c.kind), STATUS_SUCCESS);
    EXPECT_EQ(take_writes(), c.writes);
    // The record's cached iso_channel follows the write.
    EXPECT_EQ(c.kind == kStreamTalk ? r.rx_entries[c.entry].iso_channel
                                    : r.tx_entries[c.entry].iso_channel,
              c.channel);
  }
  EXPECT_EQ(stream_channel_write(sys(), 3, kStreamTalk), STATUS_UNSUCCESSFUL);  // no stream
  // Position 20 fails too, and neither failing call writes anything.
  EXPECT_EQ(stream_channel_write(sys(), 20, kStreamListen), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(take_writes().empty());
}

TEST_F(DiscoveryTest, AFailedStreamChannelWriteStopsTheRest) {
  sim::KovaDevice& d = quel();
  ASSERT_EQ(discover(d), STATUS_SUCCESS);
  watch_writes(d);
  struct Case {
    const char* what;
    ULONG kind;
    uint32_t refused;  // the register the device refuses
    Writes writes;
  };
  const uint32_t rx0 = entry_at(d, Section::Rx, 0, 0), tx0 = entry_at(d, Section::Tx, 0, 0);
  // A refused write does not land, and nothing after it is written. Refusing iso_channel leaves no
  // writes; refusing the second register leaves only the channel-21 write.
  const Case cases[] = {
      {"talk, iso_channel refused", kStreamTalk, rx0, {}},
      {"talk, start_index refused", kStreamTalk, rx0 + 4, {{rx0, 21}}},
      {"listen, iso_channel refused", kStreamListen, tx0, {}},
      {"listen, speed refused", kStreamListen, tx0 + 0xC, {{tx0, 21}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::RegisterFault fault;
    fault.kinds = sim::kFaultWrite;
    fault.byte_offset = c.refused;
    fault.count = sim::RegisterFault::kEvery;
    d.add_fault(fault);
    stream(c.kind, 0, d, 0, 21);
    EXPECT_FALSE(NT_SUCCESS(stream_channel_write(sys(), 0, c.kind)));
    d.clear_faults();
    EXPECT_EQ(take_writes(), c.writes);
  }
}

TEST_F(DiscoveryTest, Ac3EnableGoesOnlyToEntriesThatCanCarryIt) {
  sim::KovaDevice& d = quel();  // RX entry 1 (S/PDIF) has AC-3 caps 0x3, entry 0 none
  ASSERT_EQ(discover(d), STATUS_SUCCESS);
  const uint32_t enable_at = entry_at(d, Section::Rx, 1, offsetof(KOVA_RX_ENTRY, ac3_enable));
  // Stream 0 rides RX entry 0, which has no AC-3 caps, and stream 1 rides entry 1, whose caps are
  // 0x3.
  stream(kStreamTalk, 0, d, 0, 1)->ac3_mask = 0x1;
  stream(kStreamTalk, 1, d, 1, 2)->ac3_mask = 0x3;
  watch_writes(d);
  struct Case {
    const char* what;
    ULONG route_stream;
    bool enable;
    Writes writes;
  };
  const Case cases[] = {
      {"enable", 1, true, {{enable_at, 0x3}}},
      {"disable", 1, false, {{enable_at, 0}}},
      {"caps 0", 0, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both routes name the same stream, and the expected list still holds a single write.
    sys().ac3_routes[0] = ROUTE_ENTRY{c.route_stream, 0, 0, 0};
    sys().ac3_routes[1] = ROUTE_ENTRY{c.route_stream, 1, 0, 0};
    EXPECT_EQ(ac3_enable_write(sys(), c.enable), STATUS_SUCCESS);
    EXPECT_EQ(take_writes(), c.writes);
  }
  // The disable case left the register and the cached enable at 0, and the caps-0 case wrote
  // nothing after it.
  EXPECT_EQ(d.peek(enable_at), 0u);
  EXPECT_EQ(record(d).rx_entries[1].ac3_enable, 0u);
}

TEST_F(DiscoveryTest, OwnershipIsClaimedAgainWithoutLeakingTheOldRange) {
  sim::KovaDevice& d = quel();
  DEVICE_RECORD& r = record(d);
  ASSERT_EQ(discover(d), STATUS_SUCCESS);
  const auto live_blocks = [&] {
    size_t blocks = 0;
    // Threads come and go with the system's worker pool; everything else must stay put.
    for (const auto& [tag, usage] : machine.kernel().pool().usage_by_tag())
      if (tag != "Thre") blocks += usage.blocks;
    return blocks;
  };
  const size_t held = live_blocks();

  // A bus reset: the device forgot its owner, and the range of the old claim is still held.
  machine.bus_reset();
  settle();
  // kClaimNever makes discovery treat the device as never claimed, so it claims the device again.
  r.claim_generation = kClaimNever;
  ASSERT_EQ(discover(d), STATUS_SUCCESS);
  EXPECT_EQ(d.owner(), owner_value_of(r));
  // The new claim's range replaced the old one, so the block count is back where it was.
  EXPECT_EQ(live_blocks(), held);

  // A stream failure gave the device up within one generation: the next pass claims it again
  // even though the generation did not move, and notifications flow.
  {
    ConfigDispatchLock lock(sys());
    owner_drop(sys(), slot_of(d));
  }
  // The generation equals the claim's, so only the drop itself tells discovery to claim again.
  r.claim_generation = *r.generation;
  EXPECT_EQ(d.owner(), kVESK_KOVA_NO_OWNER);
  ASSERT_EQ(discover(d), STATUS_SUCCESS);
  EXPECT_EQ(d.owner(), owner_value_of(r));
  const uint64_t delivered = d.counters().notifications;
  // The notification is delivered in full and counted, which shows the notification path was set
  // up again.
  EXPECT_EQ(d.notify(kDeviceNotificationClockAccepted), ieee1394::Outcome::kComplete);
  EXPECT_EQ(d.counters().notifications, delivered + 1);
  settle();
  EXPECT_EQ(live_blocks(), held);
}

}  // namespace
}  // namespace orvane::testing
