// The device object against the real bus driver on a simulated machine: what creation reads from
// the device's register space, what each notification bit makes it fetch, the hooks of the change
// check, the nickname on the device and in the registry, and hostile stream sections.
#include <cstring>
#include <string>
#include <vector>

#include "device_machine_fixture.h"
#include "kernel/emu/Registry.h"
#include "kova/registers.h"
#include "sim/KovaModel.h"

namespace {

using namespace vesk::kova;

// Copies the "tamberlo" preset and lets `edit` change its register layout before the device is
// plugged in. The preset lookup is dereferenced unchecked, so the name must exist.
sim::KovaModel tamberlo_with(const std::function<void(sim::KovaLayout&)>& edit) {
  sim::KovaModel model = *sim::kova_preset("tamberlo");
  edit(model.layout);
  return model;
}

class DeviceObjectTest : public DeviceMachineTest {
 protected:
  // One device of `model`, listed by the driver in slot 0; `prepare` sees it before the driver.
  RecordingDevice* only(sim::KovaModel model,
                        const std::function<void(sim::KovaDevice&)>& prepare = {}) {
    // No default devices are given, so the added model is the only one and the driver lists it in
    // slot 0.
    boot(options_with({}), {std::move(model)}, prepare);
    // Clearing after boot leaves only the accesses made by the device object's creation and fetch.
    sim_device(0).clear_log();
    return make_device(0);
  }
  // Keeps the read accesses of the device in `slot` in log order and drops its writes.
  std::vector<sim::RegisterAccess> reads(uint32_t slot = 0) {
    std::vector<sim::RegisterAccess> out;
    for (const auto& access : sim_device(slot).log())
      if (access.kind == sim::RequestKind::kRead) out.push_back(access);
    return out;
  }
  // Counts accesses at one byte offset whatever their length.
  static size_t count_at(const std::vector<sim::RegisterAccess>& log, uint32_t byte) {
    return size_t(std::count_if(log.begin(), log.end(),
                                [&](const auto& a) { return a.byte_offset == byte; }));
  }
};

// The clock field starts at quadlet 25 (+0x64), so creation reads the rest of the global section
// from there. With 25 quadlets there is no read, and caps stay 0. With 26 quadlets it reads 4
// bytes, which is the caps only. With 40 it reads (40−25)×4 = 60 bytes. With 90 it reads 260
// bytes.
TEST_F(DeviceObjectTest, CreationReadsAsMuchOfTheClockFieldsAsTheGlobalSectionHolds) {
  const std::vector<std::string> defaults(std::begin(kVESK_KOVA_CLOCK_NAMES),
                                          std::end(kVESK_KOVA_CLOCK_NAMES));
  struct Case {
    uint32_t global_quadlets;
    uint32_t read_bytes;  // at +0x64; 0: no read
    bool caps;
    std::vector<std::string> names;
  };
  // The 60-byte read leaves 56 bytes of name text. That text gives nine names, and they repeat to
  // fill the thirteen slots.
  const Case cases[] = {
      {25, 0, false, {}},
      {26, 4, true, std::vector<std::string>(13, "")},
      {40,
       60,
       true,
       {"AES 1", "AES 2", "AES 3", "AES 4", "AES Any", "ADAT", "TDIF", "Word Clock", "ARX", "AES 1",
        "AES 2", "AES 3", "AES 4"}},
      {90, 260, true, defaults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.global_quadlets);
    const auto model =
        tamberlo_with([&](sim::KovaLayout& l) { l.global_quadlets = c.global_quadlets; });
    RecordingDevice* dev = only(model);
    ASSERT_NE(dev, nullptr);
    const uint32_t at = sim_device(0).global_byte(kKovaGlobalClockCaps);
    const auto log = reads();
    // Matches the caps address and the expected length. The next check leaves out 8-byte reads,
    // because with 25 quadlets the 8-byte TX header sits at that address.
    const auto clock_reads = std::count_if(log.begin(), log.end(), [&](const auto& a) {
      return a.byte_offset == at && a.length == c.read_bytes;
    });
    // With 25 quadlets the TX section's header follows at once; nothing else is read there.
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [&](const auto& a) { return a.byte_offset == at && a.length != 8; }),
              c.read_bytes ? 1 : 0);
    EXPECT_EQ(clock_reads, c.read_bytes ? 1 : 0);
    EXPECT_EQ(dev->clock_caps(), c.caps ? model.layout.clock_caps : 0u);
    EXPECT_EQ(dev->clock_names(), c.names);
    // section(1) is the global section's size in quadlets as the device reports it. section(0) is
    // the byte address of its first field.
    EXPECT_EQ(dev->section(1), c.global_quadlets);
    EXPECT_EQ(dev->section(0), uint64_t(sim_device(0).global_byte(0)));
    // Tear down for the next row.
    devices.clear();
    bus_root.release();
    acting.reset();
    machine->kernel().destroy_process(*process);
    EXPECT_TRUE(machine->shutdown().empty());
    machine.reset();
  }
}

// The text "One\Two\Three\\" splits into five names, the last two empty. These repeat in order to
// fill 13 slots: 5 + 5 + 3.
TEST_F(DeviceObjectTest, FewerThanThirteenClockNamesWrapAround) {
  RecordingDevice* dev = only(
      tamberlo_with([](sim::KovaLayout& l) { l.clock_source_names_text = "One\\Two\\Three\\\\"; }));
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->clock_names(),
            (std::vector<std::string>{"One", "Two", "Three", "", "", "One", "Two", "Three", "", "",
                                      "One", "Two", "Three"}));
}

TEST_F(DeviceObjectTest, CreationReadsTheStreamsAndTheFirmwareAsTheDeviceReportsThem) {
  boot_two();
  for (uint32_t slot = 0; slot < 2; ++slot) {
    SCOPED_TRACE(slot);
    RecordingDevice* dev = make_device(slot);
    ASSERT_NE(dev, nullptr);
    const sim::KovaLayout& layout = sim_device(slot).model().layout;
    EXPECT_EQ(dev->stream_count(stream_side::rx), layout.rx.size());
    EXPECT_EQ(dev->stream_count(stream_side::tx), layout.tx.size());
    std::vector<channel_name> expected;
    uint32_t midi = 0;
    for (uint32_t i = 0; i < layout.rx.size(); ++i) {
      // The isochronous channel paired with each RX name comes from the simulated device's current
      // stream registers. Each name also carries its stream index.
      const sim::KovaStream live = sim_device(slot).stream(sim::StreamDirection::kRx, i);
      for (const auto& name : layout.rx[i].channel_names)
        expected.push_back({name, live.iso_channel, i});
      EXPECT_EQ(dev->stream(stream_side::rx, i).audio_channels, layout.rx[i].audio_channels);
      midi += layout.rx[i].midi_ports;
    }
    EXPECT_EQ(dev->names(stream_side::rx), expected);
    EXPECT_EQ(dev->midi_ports(stream_side::rx), midi);
    // Only the count of TX names is checked: the audio channels of the first TX stream plus those
    // of the second, if there is one.
    EXPECT_EQ(
        dev->names(stream_side::tx).size(),
        layout.tx[0].audio_channels + (layout.tx.size() > 1 ? layout.tx[1].audio_channels : 0));
    EXPECT_EQ(dev->firmware().firmware_version, fl_version(3, 12));
    EXPECT_EQ(dev->firmware().product_id, sim_device(slot).product_id());
    EXPECT_EQ(dev->firmware().vendor_id, kVendorIdOrvane);
    EXPECT_EQ(dev->nickname(), layout.nickname);
  }
}

// Bits 0x10, 0x20 and 0x40 each read the status block, 0x01 the RX section and 0x02 the TX
// section. 0x10000 causes none of these reads. Combined bits such as 0x71 read the union.
TEST_F(DeviceObjectTest, FetchAsksForWhatTheBitsName) {
  boot_two();
  RecordingDevice* dev = make_device(0);
  ASSERT_NE(dev, nullptr);
  sim::KovaDevice& hw = sim_device(0);
  const uint32_t status_at = hw.global_byte(kKovaGlobalStatus);
  // Section offsets are in quadlets; times 4 gives byte addresses.
  const uint32_t rx_at = 4 * hw.sections().rx_offset;
  const uint32_t tx_at = 4 * hw.sections().tx_offset;
  struct Case {
    uint32_t bits;
    size_t status, rx, tx;
  };
  const Case cases[] = {{0x10, 1, 0, 0}, {0x20, 1, 0, 0}, {0x40, 1, 0, 0},    {0x01, 0, 1, 0},
                        {0x02, 0, 0, 1}, {0x03, 0, 1, 1}, {0x10000, 0, 0, 0}, {0x71, 1, 1, 0}};
  // Consumes what creation left pending, so each row sees only the reads and bits of its own
  // fetch.
  dev->update();
  dev->take_hooks();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    hw.clear_log();
    {
      lock_guard guard(dev);
      dev->fetch(dev->info(), c.bits);
    }
    const auto log = reads();
    EXPECT_EQ(count_at(log, status_at), c.status);
    EXPECT_EQ(count_at(log, rx_at), c.rx);
    EXPECT_EQ(count_at(log, tx_at), c.tx);
    // fetch keeps exactly the bits it was given, including bits that cause no read, for update to
    // act on.
    EXPECT_EQ(dev->pending_, c.bits);
    dev->update();
    dev->take_hooks();
  }
  // A record whose guid64 differs by one bit must be refused.
  DEVICE_INFO other = dev->info();
  other.guid64 ^= 1;
  hw.clear_log();
  try {
    lock_guard guard(dev);
    dev->fetch(other, 0xFFFFFFFF);
    ADD_FAILURE() << "another device's record was taken";
  } catch (const xptn_internal& failure) {
    EXPECT_EQ(failure.where(),
              "vesk::kova::device::fetch: \"m_cache[0].info.guid64!=info.guid64\"");
  }
  // The empty log shows the guid check comes before any register read.
  EXPECT_TRUE(hw.log().empty());
  // Flipping the bit back gives the original guid, so the cached record is unchanged.
  EXPECT_EQ(dev->info().guid64, other.guid64 ^ 1);
}

// After creation, the first update reports every field as changed and the second reports none.
// Then each row changes one thing and expects one hook. 4294901760 is 0xFFFF0000, the high half of
// the all-bits fetch passed on as a notification. Likewise 327680 is 0x00050000.
TEST_F(DeviceObjectTest, TheChangeCheckCallsOneHookPerChangedField) {
  boot_two();
  RecordingDevice* dev = make_device(0);
  ASSERT_NE(dev, nullptr);
  sim::KovaDevice& hw = sim_device(0);
  EXPECT_TRUE(dev->update());
  EXPECT_EQ(dev->take_hooks(),
            (std::vector<std::string>{"nickname", "state", "index", "sample_rate", "status",
                                      "ext_status", "stream_running", "rx_changed", "tx_changed",
                                      "notification 4294901760"}));
  EXPECT_FALSE(dev->update());
  EXPECT_TRUE(dev->take_hooks().empty());

  // Fetches under the device's lock, as the fixture does when it makes a device.
  auto fetch = [&](DEVICE_INFO info, uint32_t bits) {
    lock_guard guard(dev);
    dev->fetch(info, bits);
  };
  struct Row {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> hooks;
  };
  const Row rows[] = {
      {"nickname",
       [&] {
         DEVICE_INFO i = dev->info();
         std::strcpy(i.nickname, "Other");
         fetch(i, 0);
       },
       {"nickname"}},
      {"state",
       [&] {
         DEVICE_INFO i = dev->info();
         i.state = 6;
         fetch(i, 0);
       },
       {"state"}},
      {"index",
       [&] {
         DEVICE_INFO i = dev->info();
         // Only the cached record changes. The index hook fires on each change, including the
         // return to 0.
         i.idx = 3;
         fetch(i, 0);
       },
       {"index"}},
      {"index back",
       [&] {
         DEVICE_INFO i = dev->info();
         i.idx = 0;
         fetch(i, 0);
       },
       {"index"}},
      {"sample rate",
       [&] {
         // A poked register reaches the object only through a 0x40 fetch, which reads the status
         // block.
         hw.poke(hw.global_byte(kKovaGlobalSampleRate), 44100);
         fetch(dev->info(), 0x40);
       },
       {"sample_rate"}},
      {"status",
       [&] {
         hw.poke(hw.global_byte(kKovaGlobalStatus), 7);
         fetch(dev->info(), 0x40);
       },
       {"status"}},
      {"ext status",
       [&] {
         hw.poke(hw.global_byte(kKovaGlobalExtStatus), 0x0001'0002);
         fetch(dev->info(), 0x40);
       },
       {"ext_status"}},
      {"ext status high bits",
       [&] {
         // This differs from the previous value only in bits 17 to 30, and gives no hook, so those
         // bits are not compared.
         hw.poke(hw.global_byte(kKovaGlobalExtStatus), 0x7FFF'0002);
         fetch(dev->info(), 0x40);
       },
       {}},
      {"rx", [&] { fetch(dev->info(), 0x01); }, {"rx_changed"}},
      {"tx", [&] { fetch(dev->info(), 0x02); }, {"tx_changed"}},
      {"notification", [&] { fetch(dev->info(), 0x00050000); }, {"notification 327680"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.change();
    EXPECT_EQ(dev->update(), !row.hooks.empty());
    EXPECT_EQ(dev->take_hooks(), row.hooks);
  }
}

// Each step renames the device, then checks the write, the device field, the object's name and the
// registry value. Bytes sent are the name plus its terminator rounded up to whole quadlets.
// "Studio Left" gives 11 + 1 = 12, "ABCD" gives 5 → 8, and "" gives 4. Seventy characters are cut
// to the 64-byte field with no terminator. An unchanged name sends nothing.
TEST_F(DeviceObjectTest, TheNicknameGoesToTheDriverTheRegistryAndTheDeviceWithItsTerminator) {
  boot_two();
  RecordingDevice* dev = make_device(1);
  ASSERT_NE(dev, nullptr);
  sim::KovaDevice& hw = sim_device(1);
  const uint32_t field = hw.global_byte(kKovaGlobalNickname);
  const std::u16string service = machine->kernel().registry().create_service_key("OrvaneFirewire");
  char value_name[40];
  // The registry value name carries the device's guid as 16 hex digits.
  std::snprintf(value_name, sizeof value_name, "KOVAII %016llx",
                static_cast<unsigned long long>(dev->info().guid64));
  auto on_device = [&] {
    uint32_t q[16];
    // Reads the field as 16 quadlets. strnlen stops at 64, so a name filling the field without a
    // terminator reads back whole.
    for (uint32_t i = 0; i < 16; ++i) q[i] = hw.peek(field + 4 * i);
    return std::string(reinterpret_cast<const char*>(q),
                       strnlen(reinterpret_cast<const char*>(q), 64));
  };
  auto in_registry = [&] {
    const std::u16string name(value_name, value_name + std::strlen(value_name));
    const auto value = machine->kernel().registry().value(service, name);
    std::string text;
    // The value is UTF-16. Taking every second byte keeps each character's low byte, up to the
    // first zero character.
    if (value)
      for (size_t i = 0; i + 1 < value->data.size() && value->data[i]; i += 2)
        text.push_back(char(value->data[i]));
    return text;
  };
  auto writes = [&] {
    std::vector<sim::RegisterAccess> out;
    for (const auto& a : hw.log())
      if (a.kind == sim::RequestKind::kWrite && a.byte_offset == field) out.push_back(a);
    return out;
  };
  const std::string seventy(70, 'n');
  struct Step {
    std::string name;
    size_t write_bytes;  // 0: nothing sent
    std::string read_back;
  };
  const Step steps[] = {
      {dev->nickname(), 0, dev->nickname()},  // the same name
      {"Studio Left", 12, "Studio Left"},    {"ABCD", 8, "ABCD"},
      {seventy, 64, seventy.substr(0, 64)},  {"", 4, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    hw.clear_log();
    dev->nickname(step.name);
    const auto sent = writes();
    ASSERT_EQ(sent.size(), step.write_bytes ? 1u : 0u);
    if (!sent.empty()) {
      EXPECT_EQ(sent[0].length, step.write_bytes);
    }
    EXPECT_EQ(on_device(), step.read_back);
    EXPECT_EQ(dev->nickname(), step.read_back);
    // The registry is checked only when a write happened; the unchanged first step sends nothing.
    if (step.write_bytes) {
      EXPECT_EQ(in_registry(), step.read_back);
    }
  }
  // The driver lists the new name too.
  run_ms(3000);
  bus->refresh();
  EXPECT_EQ(text_of(listed(1)->nickname, 64), "");

  // A device that never takes the write: the rename fails and nothing keeps the new name.
  ASSERT_NO_THROW(dev->nickname("Desk"));
  // Every write to the nickname field times out. The throw leaves the device, the object and the
  // registry on "Desk", and the driver's listing follows it.
  sim::RegisterFault silent;
  silent.kinds = sim::kFaultWrite;
  silent.byte_offset = field;
  silent.bytes = kKovaNicknameBytes;
  silent.count = sim::RegisterFault::kEvery;
  silent.outcome = ieee1394::Outcome::kTimeout;
  hw.add_fault(silent);
  EXPECT_ANY_THROW(dev->nickname("Broken"));
  hw.clear_faults();
  EXPECT_EQ(on_device(), "Desk");
  EXPECT_EQ(dev->nickname(), "Desk");
  EXPECT_EQ(in_registry(), "Desk");
  run_ms(3000);
  bus->refresh();
  EXPECT_EQ(text_of(listed(1)->nickname, 64), "Desk");
}

// Malformed stream sections must still give requests of at most 70 quadlets and a bounded number
// of entry reads. Every RX name must be at most 256 characters. An RX count of 5 is cut to four
// entry reads, and a TX count of 3 to two.
TEST_F(DeviceObjectTest, HostileStreamSectionsGiveBoundedRequestsAndNames) {
  struct Case {
    const char* what;
    std::function<void(sim::KovaLayout&)> layout;
    std::function<void(sim::KovaDevice&)> poke;
    uint32_t rx_entries, tx_entries;  // entry reads sent
    uint32_t rx_count;                // entries read whole
    size_t rx_names;
    const char* failure;  // the class that ends the reads, or ""
  };
  // Builds a poke of `value` at byte `field` of the RX section; field 4 is the entry size.
  auto poke_rx = [](uint32_t field, uint32_t value) {
    return [=](sim::KovaDevice& d) { d.poke(4 * d.sections().rx_offset + field, value); };
  };
  const std::string no_zero(256, 'x');
  // A huge RX count ends in a device failure after two reads, with one entry kept. An entry size
  // of 0x40000000 with two entries ends in an internal failure before any entry is kept.
  const Case cases[] = {
      {"rx count 5", [](sim::KovaLayout& l) { l.rx.resize(5, l.rx[0]); }, {}, 4, 1, 4, 32, ""},
      {"tx count 3", [](sim::KovaLayout& l) { l.tx.resize(3, l.tx[0]); }, {}, 1, 2, 1, 8, ""},
      // Entries past the mapped one: the device refuses the read, and the driver the request.
      {"rx count 0xFFFFFFFF",
       [](sim::KovaLayout& l) { l.rx_count = 0xFFFFFFFF; },
       {},
       2,
       0,
       1,
       8,
       xptn_device::kClassPath},
      {"entry size 0", {}, poke_rx(4, 0), 1, 1, 1, 0, ""},
      {"entry size 0x40000000", {}, poke_rx(4, 0x40000000), 1, 1, 1, 8, ""},
      {"entry size 0x40000000, two entries", [](sim::KovaLayout& l) { l.rx.resize(2, l.rx[0]); },
       poke_rx(4, 0x40000000), 1, 0, 1, 8, xptn_internal::kClassPath},
      {"audio channels 0xFFFFFFFF",
       [](sim::KovaLayout& l) { l.rx[0].audio_channels = 0xFFFFFFFF; },
       {},
       1,
       1,
       1,
       340,
       ""},
      {"names without a zero, then all-one AC-3 words",
       [&](sim::KovaLayout& l) {
         l.rx[0].names_text = no_zero;
         l.rx[0].ac3_caps = 0xFFFFFFFF;
         l.rx[0].ac3_enable = 0xFFFFFFFF;
         l.rx[0].audio_channels = 0xFFFFFFFF;
       },
       {},
       1,
       1,
       1,
       340,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto model = tamberlo_with([&](sim::KovaLayout& l) {
      if (c.layout) c.layout(l);
    });
    try {
      // whole_state false reads only the bus state, since a device the driver failed leaves its
      // channel lists busy. A throw fails the row with its class and place.
      boot(options_with({"quel"}), {model},
           c.poke ? c.poke : std::function<void(sim::KovaDevice&)>{}, false);
    } catch (const vesk::exception::base& failure) {
      FAIL() << failure.class_path() << " " << failure.where();
    }
    // The added device is last in the machine's list. It is found by guid because "quel" is listed
    // too.
    const auto slot = slot_of(machine->devices().back()->guid());
    ASSERT_TRUE(slot);
    sim::KovaDevice& hw = sim_device(*slot);
    const auto info = listed(*slot);
    ASSERT_TRUE(info);
    auto* dev = new RecordingDevice;
    devices.emplace_back(dev, nullptr);
    // Only the requests made by this object's creation and fetch are counted.
    bus->clear_register_requests();
    std::string failure_class;
    try {
      lock_guard guard(dev);
      dev->create(bus, *info);
      dev->fetch(*info, 0xFFFFFFFF);
    } catch (const vesk::exception::base& failure) {
      failure_class = failure.class_path();
    }
    EXPECT_EQ(failure_class, c.failure);
    // Entry reads start 8 bytes past each section's start, after its header.
    const uint64_t rx_entries = 4ull * hw.sections().rx_offset + 8;
    const uint64_t tx_entries = 4ull * hw.sections().tx_offset + 8;
    uint32_t rx_reads = 0, tx_reads = 0;
    for (const OHCI_HEADER& h : bus->register_requests()) {
      EXPECT_LE(h.count, 4 * 70u) << std::hex << h.address_lo;
      // Request addresses are relative to the 0xE0000000 register base.
      const uint64_t at = h.address_lo - 0xE0000000u;
      rx_reads += at >= rx_entries && at < kVESK_KOVA_FL_BASE;  // the loader lies beyond
      // TX entries lie between the TX entries' start and the RX section's header.
      tx_reads += at >= tx_entries && at < rx_entries - 8;
    }
    EXPECT_EQ(rx_reads, c.rx_entries);
    EXPECT_EQ(tx_reads, c.tx_entries);
    EXPECT_EQ(dev->stream_count(stream_side::rx), c.rx_count);
    EXPECT_EQ(dev->names(stream_side::rx).size(), c.rx_names);
    for (const auto& name : dev->names(stream_side::rx)) EXPECT_LE(name.name.size(), 256u);
    devices.clear();
    bus_root.release();
    acting.reset();
    machine->kernel().destroy_process(*process);
    EXPECT_TRUE(machine->shutdown().empty());
    machine.reset();
  }
}

}  // namespace
