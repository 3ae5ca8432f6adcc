// The clock master, its source and the common rate, and the writes that carry them.
#include <gtest/gtest.h>

#include <cstring>

#include "Clock.h"
#include "ConfigDispatchLock.h"
#include "Settings.h"
#include "driver_fixture.h"
#include "kernel/emu/Registry.h"
#include "kit/Mutex.h"
#include "kova/registers.h"

namespace orvane::testing {
namespace {

constexpr char16_t kService[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OrvaneFirewire";

class ClockTest : public DriverTest {
 protected:
  ClockTest() : DriverTest({"tamberlo", "quel", "varnisk", "tamberlo"}) {
    services.streams = false;  // the device table alone: no bandwidth in play
  }
  void SetUp() override { install(); }

  kern::Registry& registry() { return machine.kernel().registry(); }
  ULONG slot_of_device(size_t i) {
    for (ULONG s = 0; s < kDevices; ++s)
      if (sys().devices[s].target && sys().devices[s].guid64 == machine.device(i).guid()) return s;
    return kSlotNone;
  }
  template <typename Fn>
  void locked(Fn fn) {
    ConfigDispatchLock lock(sys());
    fn();
  }
};

// Each case rewrites the stored master guid and the slot states, then runs master_choose under the
// dispatch lock; the cases share one fixture, so each undoes what it changed before the next.
TEST_F(ClockTest, TheMasterComesFromTheStoredGuidOrFallsBack) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<ULONG()> master;
    uint32_t use_internal;
  };
  const Case cases[] = {
      {"no stored value: created with slot 0's guid",
       [&] { registry().delete_value(kService, u"Master Device Unique ID"); }, [] { return 0u; },
       0},
      {"slot 3's guid",
       [&] {
         settings_write_binary(sys().service_path, kSettingMasterGuid, sys().devices[3].guid64);
       },
       [] { return 3u; }, 0},
      {"a guid of no present device: slot 0, internal clock once",
       [&] { settings_write_binary(sys().service_path, kSettingMasterGuid, 0x1234); },
       [] { return 0u; }, 1},
      {"the stored master is disabled: the first active device",
       [&] {
         settings_write_binary(sys().service_path, kSettingMasterGuid, sys().devices[0].guid64);
         sys().devices[0].state = kDeviceStateDisabled;
       },
       [] { return 1u; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    locked([&] {
      // Cleared at the start of each case, so the 1 set by the unknown-guid case cannot leak into
      // a later one.
      registry().set_dword(kService, u"Use Internal Clock Source", 0);
      c.arrange();
      EXPECT_EQ(master_choose(sys()), STATUS_SUCCESS);
      EXPECT_EQ(sys().master_slot, c.master());
      EXPECT_EQ(registry().dword(kService, u"Use Internal Clock Source"), c.use_internal);
      // The read succeeds even after the first case deleted the value, so master_choose stores the
      // guid it picked.
      ULONGLONG stored = 0;
      EXPECT_EQ(settings_read_binary(sys().service_path, kSettingMasterGuid, &stored),
                STATUS_SUCCESS);
      if (c.use_internal) {
        // The internal clock is used once and the value goes back to 0.
        sys().clock_caps = kVESK_KOVA_CLOCK_CAPS_MASK;
        // Stored source 5 is set bits in the caps mask, yet the chooser picks 12 because the flag
        // is set, then resets the flag.
        registry().set_dword(kService, u"Clock Source", 5);
        EXPECT_EQ(clock_source_choose(sys()), STATUS_SUCCESS);
        EXPECT_EQ(sys().clock_source, 12u);
        EXPECT_EQ(registry().dword(kService, u"Use Internal Clock Source"), 0u);
      }
      // Case four disables slot 0; re-enabling it here keeps slot 0 usable for the cases after it.
      sys().devices[0].state = kDeviceStateActive;
    });
  }
}

TEST_F(ClockTest, SourceAndRateAreCheckedAgainstTheMastersCaps) {
  locked([&] {
    struct Source {
      uint32_t stored;
      ULONG caps;
      ULONG chosen;
    };
    // A stored source survives only when its bit is set in the caps: 5 stays with 0x10FF, but 5
    // with 0x10DF (bit 5 clear) and 9 or 13 (bits unset) all fall to 12.
    for (const Source& c : {Source{13, 0x10FF, 12}, Source{5, 0x10DF, 12}, Source{5, 0x10FF, 5},
                            Source{9, 0x10FF, 12}}) {
      SCOPED_TRACE(c.stored);
      sys().clock_caps = c.caps;
      registry().set_dword(kService, u"Clock Source", c.stored);
      EXPECT_EQ(clock_source_choose(sys()), STATUS_SUCCESS);
      EXPECT_EQ(sys().clock_source, c.chosen);
    }
    struct Rate {
      uint32_t stored;
      ULONG caps;
      ULONG chosen;
      ULONG hz;
    };
    // Stored 9 with caps 0x7F lands on 6, the top set bit; 0 with caps 0x06 lands on 1; caps 0
    // leave stored 4 alone; the hz follow the index, e.g. 2 gives 48000.
    for (const Rate& c : {Rate{9, 0x7F, 6, 192000}, Rate{0, 0x06, 1, 44100},
                          Rate{4, 0x00, 4, 96000}, Rate{2, 0x7F, 2, 48000}}) {
      SCOPED_TRACE(c.stored);
      sys().rate_caps = c.caps;
      registry().set_dword(kService, u"Sampling Rate Index", c.stored);
      EXPECT_EQ(rate_choose(sys()), STATUS_SUCCESS);
      EXPECT_EQ(sys().rate_index, c.chosen);
      EXPECT_EQ(sys().sample_rate_hz, c.hz);
      EXPECT_EQ(registry().dword(kService, u"Sampling Rate Index"), c.chosen);  // written back
    }
    // A failed read falls back to the defaults, never to 0 Hz or source 0.
    sys().rate_caps = 0x7F;
    // Only the next single read fails, so the following choose calls read normally.
    registry().fail_value_reads(u"Sampling Rate Index", STATUS_INSUFFICIENT_RESOURCES, 1);
    EXPECT_EQ(rate_choose(sys()), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(sys().sample_rate_hz, 48000u);
    registry().fail_value_reads(u"Use Internal Clock Source", STATUS_INSUFFICIENT_RESOURCES, 1);
    EXPECT_EQ(clock_source_choose(sys()), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(sys().clock_source, 12u);
  });
}

TEST_F(ClockTest, NamesComeFromTheMastersListAndDefaultsFillTheRest) {
  locked([&] {
    DEVICE_RECORD& master = sys().devices[0];
    sys().master_slot = 0;
    std::memset(master.global, 0, sizeof(master.global));
    // The C string is A\B\\, backslash-separated; slots 2 and 3 come out empty while 4 and 12 keep
    // the names clock_defaults set.
    const char list[] = "A\\B\\\\";
    std::memcpy(master.global + kKovaGlobalClockSourceNames, list, sizeof(list) - 1);
    // The low half gives rate caps 0x7F and the high half source caps 0x10FF, the values the
    // source and rate cases above use.
    const ULONG caps = 0x7F | (0x10FFu << 16);
    std::memcpy(master.global + kKovaGlobalClockCaps, &caps, 4);
    clock_defaults(sys());
    EXPECT_EQ(master_clock_read(sys()), STATUS_SUCCESS);
    EXPECT_STREQ(sys().clock_source_names[0], "A");
    EXPECT_STREQ(sys().clock_source_names[1], "B");
    EXPECT_STREQ(sys().clock_source_names[2], "");
    EXPECT_STREQ(sys().clock_source_names[3], "");
    EXPECT_STREQ(sys().clock_source_names[4], "AES Any");
    EXPECT_STREQ(sys().clock_source_names[12], "Internal");

    // A global section too short to hold the caps leaves them 0: only the internal clock.
    std::memset(master.global + kKovaGlobalClockCaps, 0, 4);
    registry().set_dword(kService, u"Clock Source", 5);
    master_clock_read(sys());
    EXPECT_EQ(sys().rate_caps, 0u);
    EXPECT_EQ(sys().clock_source, 12u);
  });
}

TEST_F(ClockTest, EveryDeviceGetsTheRateAndTheMasterItsSourceOthersArx1) {
  locked([&] {
    sys().master_slot = slot_of_device(0);
    sys().rate_index = 4;
    sys().clock_source = 5;
    // Clearing every log first leaves only the writes clock_select_all makes, so exactly two per
    // device are expected.
    for (const auto& d : machine.devices()) d->clear_log();
    EXPECT_EQ(clock_select_all(sys()), STATUS_SUCCESS);
    for (size_t i = 0; i < machine.devices().size(); ++i) {
      sim::KovaDevice& d = machine.device(i);
      SCOPED_TRACE(i);
      // With rate index 4 and source 5 the master reads 0x405; every other device reads 0x408, the
      // same high byte with 8 in the low byte.
      const uint32_t expected = i == 0 ? 0x405 : 0x408;
      EXPECT_EQ(d.peek(d.global_byte(kKovaGlobalClockSelect)), expected);
      // stream_enable = 0 goes first, then clock_select.
      std::vector<uint32_t> writes;
      for (const auto& a : d.log())
        if (a.kind == sim::RequestKind::kWrite) writes.push_back(a.byte_offset);
      ASSERT_EQ(writes.size(), 2u);
      EXPECT_EQ(writes[0], d.global_byte(kKovaGlobalStreamEnable));
      EXPECT_EQ(writes[1], d.global_byte(kKovaGlobalClockSelect));
    }
    // A failed write: the rebuild flag, and its status.
    sys().children_rebuild = 0;
    sim::KovaDevice& d = machine.device(2);
    // The fault hits every write to device 2's clock select word, so no retry can get through.
    d.add_fault({sim::kFaultWrite, d.global_byte(kKovaGlobalClockSelect), 4,
                 sim::RegisterFault::kEvery, ieee1394::Outcome::kInjected,
                 STATUS_DEVICE_DATA_ERROR});
    EXPECT_FALSE(NT_SUCCESS(clock_select_all(sys())));  // after its retries
    EXPECT_EQ(sys().children_rebuild, 1);
    d.clear_faults();
  });
}

class AcceptingClockTest : public DriverTest {
 protected:
  static sim::KovaDeviceOptions accepting() {
    sim::KovaDeviceOptions o;
    o.clock_accept_delay_100ns = 500'000;  // 50 ms
    return o;
  }
  AcceptingClockTest() : DriverTest({"tamberlo", "quel"}, accepting()) {}
};

TEST_F(AcceptingClockTest, TheWaitEndsWithTheLastAcceptanceOrAfterTwoTenths) {
  install();
  auto timed = [&] {
    // machine.now counts 100 ns ticks, so 500'000 is 50 ms and 2'000'000 is 0.2 s.
    const int64_t start = machine.now();
    ConfigDispatchLock lock(sys());
    EXPECT_EQ(clock_select_all(sys()), STATUS_SUCCESS);
    return machine.now() - start;
  };
  EXPECT_EQ(timed(), 500'000);  // both accepted at 50 ms
  sim::KovaDeviceOptions silent;
  // Default options leave out the accept delay, and this device then never accepts.
  machine.device(1).set_options(silent);
  EXPECT_EQ(timed(), 2'000'000);  // one never accepts: the full 0.2 s
}

TEST(TimingFromOperationMode, ModesGiveListsAndPackets) {
  sim::Machine machine;
  SystemObject sys{};
  const std::u16string path = machine.kernel().registry().create_service_key("OrvaneFirewire");
  // Length and maximum length are byte counts, two per char16_t, with no terminator counted.
  UNICODE_STRING service{USHORT(path.size() * 2), USHORT(path.size() * 2),
                         const_cast<char16_t*>(path.data())};
  sys.service_path = &service;
  // Mode 0 yields 3 lists, and mode 7 keeps the 10 that mode 3 left; the listen side comes out as
  // 10 lists of 14 packets in every mode.
  sys.talk_lists = 3;
  struct Case {
    uint32_t mode;
    ULONG lists;
    ULONG per_list;
    ULONG factor;
  };
  for (const Case& c :
       {Case{0, 3, 6, 2}, Case{2, 7, 18, 6}, Case{3, 10, 18, 6}, Case{7, 10, 18, 6}}) {
    SCOPED_TRACE(c.mode);
    machine.kernel().registry().set_dword(path, u"Operation Mode", c.mode);
    timing_from_operation_mode(sys, 6);
    EXPECT_EQ(sys.talk_lists, c.lists);  // mode 7 keeps the previous lists
    EXPECT_EQ(sys.talk_packets_per_list, c.per_list);
    EXPECT_EQ(sys.engine.block_factor, c.factor);
    EXPECT_EQ(sys.listen_lists, 10u);
    EXPECT_EQ(sys.listen_packets_per_list, 14u);
  }
  // One failed read of the mode gives the mode 0 results: 3 lists and block factor 2.
  machine.kernel().registry().fail_value_reads(u"Operation Mode", STATUS_INSUFFICIENT_RESOURCES, 1);
  timing_from_operation_mode(sys, 6);
  EXPECT_EQ(sys.talk_lists, 3u);  // read as mode 0
  EXPECT_EQ(sys.engine.block_factor, 2u);
}

TEST(RateBand, ChangesStayInsideTheirBand) {
  SystemObject sys{};
  struct Case {
    ULONG from, to;
    NTSTATUS status;
  };
  // Index 1 may go to 2 and 3 to 4, yet 2 may not go to 4, so 2 and 3 sit in different bands; 9
  // fails even toward itself.
  for (const Case& c :
       {Case{2, 1, STATUS_SUCCESS}, Case{2, 4, STATUS_UNSUCCESSFUL}, Case{5, 6, STATUS_SUCCESS},
        Case{3, 4, STATUS_SUCCESS}, Case{9, 9, STATUS_UNSUCCESSFUL}}) {
    sys.rate_index = c.from;
    EXPECT_EQ(rate_band_check(sys, c.to), c.status) << c.from << " -> " << c.to;
  }
}

}  // namespace
}  // namespace orvane::testing
