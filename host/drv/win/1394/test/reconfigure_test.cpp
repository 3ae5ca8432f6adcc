// The reconfiguration and teardown work items: the order of a pass, its exits and its timing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "Clock.h"
#include "DeviceTable.h"
#include "Reconfigure.h"
#include "Settings.h"
#include "driver_fixture.h"
#include "kernel/emu/Registry.h"
#include "kit/Mutex.h"
#include "kova/registers.h"

namespace orvane::testing {
namespace {

constexpr char16_t kService[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OrvaneFirewire";
constexpr char16_t kWinlogon[] =
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";

class ReconfigureTest : public DriverTest {
 protected:
  void SetUp() override { install(); }

  void queue() {
    kit::MutexGuard dispatch(*sys().dispatch_mutex);
    reconfigure_queue(sys());
  }

  // Runs one pass with `arrange` in force and says whether it left through the teardown.
  bool pass_tears_down(const std::function<void()>& arrange, const std::function<void()>& undo) {
    services.clear();
    arrange();
    queue();
    run_ms(2500);  // one pass (0.95 s and more) and the start of a teardown's first 2 s wait
    const bool tore_down = count("teardown") != 0 || sys().teardowns_outstanding != 0;
    undo();
    settle();
    EXPECT_EQ(sys().teardowns_outstanding, 0);
    EXPECT_EQ(sys().reconfigure_pending, 0u);
    return tore_down;
  }
};

TEST_F(ReconfigureTest, AGoldenPassWritesEveryDeviceAndTakesItsFixedDelays) {
  for (const auto& d : machine.devices()) d->clear_log();
  services.clear();
  const int64_t start = machine.now();
  queue();
  EXPECT_EQ(sys().reconfigure_pending, 1u);
  settle();
  const auto timed = services.timed_calls();
  const auto pass = std::find_if(timed.begin(), timed.end(),
                                 [](const auto& c) { return c.what == "reconfigure"; });
  ASSERT_NE(pass, timed.end());
  EXPECT_EQ(count("reconfigure"), 1u);
  EXPECT_EQ(count("teardown"), 0u);
  // 0.5 s before anything stops, 0.25 s between stop and destroy, at most 0.2 s of acceptance.
  EXPECT_GE(machine.now() - start, 9'500'000);
  EXPECT_EQ(sys().reconfiguring, 0);
  EXPECT_EQ(sys().reconfigure_pending, 0u);
  for (size_t i = 0; i < machine.devices().size(); ++i) {
    sim::KovaDevice& d = machine.device(i);
    SCOPED_TRACE(i);
    std::vector<uint32_t> writes;
    for (const auto& a : d.log())
      if (a.kind == sim::RequestKind::kWrite) writes.push_back(a.byte_offset);
    const uint32_t enable = d.global_byte(kKovaGlobalStreamEnable);
    const uint32_t select = d.global_byte(kKovaGlobalClockSelect);
    ASSERT_GE(writes.size(), 3u);
    EXPECT_EQ(writes[0], enable);  // stream_enable 0
    EXPECT_EQ(writes[1], select);
    EXPECT_EQ(writes.back(), enable);  // stream_enable 1 at the start
    EXPECT_EQ(d.peek(enable), 1u);
  }
  // No pin is left open after the pass.
  for (const DEVICE_RECORD& r : sys().devices) EXPECT_EQ(r.pin_handle, nullptr);
}

TEST_F(ReconfigureTest, RequestsCoalesceAndTwoDuringAPassGiveExactlyOneMore) {
  // Two requests before the pass runs: one pass.
  services.clear();
  {
    kit::MutexGuard config(*sys().config_mutex);  // the queued pass waits for this
    queue();
    queue();
    run_ms(100);
  }
  settle();
  EXPECT_EQ(count("reconfigure"), 1u);

  // Two requests while a pass runs (it holds both mutexes): exactly one more pass.
  services.clear();
  services.during_pass = [this] {
    reconfigure_queue(sys());
    reconfigure_queue(sys());
  };
  queue();
  settle();
  EXPECT_EQ(count("reconfigure"), 2u);
}

TEST_F(ReconfigureTest, ExitsAsTheTableGivesThem) {
  sim::KovaDevice& first = machine.device(0);
  struct Case {
    const char* what;
    std::function<void()> arrange, undo;
    bool teardown;
  };
  const Case cases[] = {
      {"registry not ready", [&] { machine.kernel().registry().delete_key(kWinlogon); },
       [&] { machine.kernel().registry().create_key(kWinlogon); }, true},
      // The pass waits for the call to end, then goes on.
      {"MIDI call in flight", [&] { InterlockedIncrement(&sys().midi_calls); },
       [&] { InterlockedDecrement(&sys().midi_calls); }, false},
      {"global section too short", [&] { first.poke(4, 23); },  // KOVA_SECTIONS.global_size
       [&] { first.poke(4, uint32_t(machine.device(1).sections().global_size)); }, true},
      {"clock_select write fails",
       [&] {
         first.add_fault({sim::kFaultWrite, first.global_byte(kKovaGlobalClockSelect), 4,
                          sim::RegisterFault::kEvery, ieee1394::Outcome::kInjected,
                          STATUS_DEVICE_DATA_ERROR});
       },
       [&] { first.clear_faults(); }, true},
      {"Wdm Enable Status unreadable",
       [&] {
         machine.kernel().registry().fail_value_reads(u"Wdm Enable Status",
                                                      STATUS_INSUFFICIENT_RESOURCES);
       },
       [&] { machine.kernel().registry().clear_read_failures(); }, false},
      {"stream_enable write fails",
       [&] {
         first.add_fault({sim::kFaultWrite, first.global_byte(kKovaGlobalStreamEnable), 4,
                          sim::RegisterFault::kEvery, ieee1394::Outcome::kInjected,
                          STATUS_DEVICE_DATA_ERROR});
       },
       [&] { first.clear_faults(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pass_tears_down(c.arrange, c.undo), c.teardown);
  }
}

TEST_F(ReconfigureTest, ADisabledDeviceKeepsItsSlotButGetsNoWrites) {
  const ULONG slot = fdos()[0]->slot();
  char name[kSettingNameBytes];
  name_device_disabled(name, sys().devices[slot].guid64);
  std::u16string wide(name, name + std::strlen(name));
  machine.kernel().registry().set_dword(kService, wide, 5);
  sim::KovaDevice& d = device_of(fdos()[0]);
  d.clear_log();
  queue();
  settle();
  EXPECT_EQ(sys().devices[slot].state, kDeviceStateDisabled);
  EXPECT_NE(sys().devices[slot].target, nullptr);
  for (const auto& a : d.log()) EXPECT_NE(a.kind, sim::RequestKind::kWrite) << a.byte_offset;
  for (uint32_t stored : {0u, 7u, 8u}) {
    SCOPED_TRACE(stored);
    machine.kernel().registry().set_dword(kService, wide, stored);
    queue();
    settle();
    EXPECT_EQ(sys().devices[slot].state, kDeviceStateActive);
  }
}

class ForeignOwnerTest : public DriverTest {
 protected:
  static sim::KovaDeviceOptions foreign() {
    sim::KovaDeviceOptions o;
    o.owner_at_plug_in = 0xFFC1'0000'0000'1000ull;  // node 1 of the local bus: another host
    o.keep_owner_across_reset = true;
    return o;
  }
  ForeignOwnerTest() : DriverTest({"quel"}, foreign()) {}
};

TEST_F(ForeignOwnerTest, ADeviceOwnedElsewhereIsLeftAloneAndOthersStream) {
  // An ordinary device beside it (the machine's options made the boot device foreign).
  machine.add_device(*sim::kova_preset("tamberlo"), sim::KovaDeviceOptions{});
  install();
  sim::KovaDevice& foreign_device = machine.device(0);
  ULONG foreign_slot = kSlotNone;
  for (ULONG s = 0; s < kDevices; ++s)
    if (sys().devices[s].target && sys().devices[s].guid64 == foreign_device.guid())
      foreign_slot = s;
  ASSERT_NE(foreign_slot, kSlotNone);
  EXPECT_EQ(sys().devices[foreign_slot].state, kDeviceStateOwnedElsewhere);
  EXPECT_EQ(foreign_device.owner(), 0xFFC1'0000'0000'1000ull);
  for (const auto& a : foreign_device.log())
    EXPECT_NE(a.kind, sim::RequestKind::kWrite) << "wrote " << a.byte_offset;
  EXPECT_NE(sys().master_slot, foreign_slot);
  EXPECT_EQ(sys().teardowns_outstanding, 0);
}

TEST_F(ForeignOwnerTest, APassWithoutAnActiveMasterStillSetsTheArrivalAndRemovalEvents) {
  install();  // the only device is owned elsewhere: no pass finds a master
  EXPECT_EQ(sys().arrival_pending, 0);
  EXPECT_GE(count("event " + std::to_string(kBusNotificationDeviceArrived)), 1u);
  services.clear();
  // A second device arrives and leaves; every pass still ends without a master.
  machine.add_device(*sim::kova_preset("tamberlo"), foreign());
  settle();
  machine.unplug(1);
  settle();
  EXPECT_EQ(sys().arrival_pending, 0);
  EXPECT_EQ(sys().removal_pending, 0);
  EXPECT_GE(count("event " + std::to_string(kBusNotificationDeviceArrived)), 1u);
  EXPECT_GE(count("event " + std::to_string(kBusNotificationDeviceRemoved)), 1u);
}

TEST(StartCycle, SecondsMoveOnTwoAndTheCycleSnapsToSixteenPlusOne) {
  auto t = [](ULONG s, ULONG c, ULONG o) { return s << 25 | c << 12 | o; };
  EXPECT_EQ(start_cycle_time(t(127, 7995, 100)), t(1, 7985, 100));
  EXPECT_EQ(start_cycle_time(t(0, 5, 7)), t(2, 1, 7));
  EXPECT_EQ((start_cycle_time(t(10, 1234, 3000)) >> 12) & 0x1FFF, 1233u);
}

TEST_F(ReconfigureTest, StopForRateChangeNeedsBothMutexes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(stop_for_rate_change(sys()), "VERIFIER STOP: stop_for_rate_change");
  kit::MutexGuard config(*sys().config_mutex);
  kit::MutexGuard dispatch(*sys().dispatch_mutex);
  EXPECT_EQ(stop_for_rate_change(sys()), STATUS_SUCCESS);  // no audio child to wait for
  EXPECT_EQ(sys().reconfiguring, 1);
  EXPECT_EQ(sys().children_rebuild, 1);
}

}  // namespace
}  // namespace orvane::testing
