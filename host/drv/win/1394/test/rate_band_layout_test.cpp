// Devices whose stream layout follows their clock's rate band, in the whole driver: after a rate
// change across bands every entry of the new layout streams both ways and the channel tables
// carry its names, and the section change checks run from the device's own notification. When
// the device applies the clock only after the rebuild has read its sections (a slow lock), that
// notification is what brings the new layout in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SystemObject.h"
#include "driver_fixture.h"
#include "kernel/emu/Registry.h"
#include "kova/interface.h"
#include "orvane/Inspect.h"
#include "sim/KovaModel.h"

namespace orvane::testing {
namespace {

constexpr char16_t kService[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OrvaneFirewire";

struct Case {
  const char* model;
  uint32_t from;  // rate index at boot
  uint32_t to;    // rate index the setter changes to, in another band
};

sim::KovaDeviceOptions accepting() {
  sim::KovaDeviceOptions options;
  options.clock_accept_delay_100ns = sim::kTypicalClockAcceptDelay100ns;
  return options;
}

class RateBandLayoutTest : public DriverTest, public ::testing::WithParamInterface<Case> {
 protected:
  RateBandLayoutTest() : DriverTest({GetParam().model}, accepting()) {
    services.real_entry_checks = true;
  }

  PDRIVER_OBJECT object() { return machine.kernel().io().find_driver(kova::kServiceName); }
  sim::KovaDevice& device() { return *machine.devices().at(0); }

  void boot(uint32_t rate_index) {
    machine.kernel().registry().set_dword(kService, u"Sampling Rate Index", rate_index);
    install();
  }
  void change_rate(uint32_t rate_index) {
    services.clear();
    ASSERT_EQ(request_rate(object(), rate_index), STATUS_SUCCESS);
    settle();
  }

  // Every entry the device reports streams both ways: a started host stream per entry whose
  // packets keep coming, and the device sending and taking each entry's packets.
  bool all_streaming() {
    const uint32_t tx = device().stream_count(sim::StreamDirection::kTx);
    const uint32_t rx = device().stream_count(sim::StreamDirection::kRx);
    const BusSnapshot bus = snapshot_bus(object());
    uint32_t listen = 0, talk = 0;
    for (const StreamSnapshot& s : bus.streams) {
      if (!s.started || s.packets == 0) return false;
      ++(s.kind == "listen" ? listen : talk);
    }
    if (listen != tx || talk != rx) return false;
    for (uint32_t e = 0; e < tx; ++e)
      if (!device().isoch().transmitting(e)) return false;
    for (uint32_t e = 0; e < rx; ++e)
      if (!device().isoch().receiving(e) || device().isoch().receive_counters(e).data_packets == 0)
        return false;
    return true;
  }
  // At most `ms` of machine time, in steps of 100 ms.
  bool run_until_streaming(int64_t ms) {
    for (int64_t waited = 0; waited <= ms; waited += 100) {
      if (all_streaming()) return true;
      run_ms(100);
    }
    return false;
  }

  // The host's caches, streams and channel tables hold exactly the device's entries at the band
  // of `rate_index`, every channel named "<nickname> <channel name>" in entry order.
  void expect_layout_of(uint32_t rate_index) {
    const sim::KovaStreams want =
        sim::streams_at(device().model().layout, *sim::rate_band(rate_index));
    const auto devices = snapshot_devices(object());
    ASSERT_EQ(devices.size(), 1u);
    const DeviceSnapshot& d = devices[0];
    EXPECT_EQ(d.state, uint32_t(kDeviceStateActive));
    std::vector<std::string> inputs, outputs;
    for (const auto* side : {&want.tx, &want.rx}) {
      const auto& got = side == &want.tx ? d.tx : d.rx;
      ASSERT_EQ(got.size(), side->size());
      for (size_t e = 0; e < side->size(); ++e) {
        SCOPED_TRACE(e);
        EXPECT_EQ(got[e].audio_channels, (*side)[e].audio_channels);
        EXPECT_EQ(got[e].midi_ports, (*side)[e].midi_ports);
        EXPECT_EQ(got[e].names, (*side)[e].channel_names);
        for (const std::string& name : (*side)[e].channel_names)
          (side == &want.tx ? inputs : outputs).push_back(d.nickname + " " + name);
      }
    }
    const BusSnapshot bus = snapshot_bus(object());
    EXPECT_EQ(bus.rate_index, rate_index);
    EXPECT_EQ(bus.inputs, inputs);
    EXPECT_EQ(bus.outputs, outputs);
  }

  // The change checks that ran since the last clear, with their answers.
  std::vector<std::string> checks() const {
    std::vector<std::string> out;
    for (const std::string& call : services.calls())
      if (call.starts_with("tx_changed") || call.starts_with("rx_changed")) out.push_back(call);
    return out;
  }
  size_t checks_answering(const char* answer) const {
    size_t n = 0;
    for (const std::string& call : checks()) n += call.ends_with(answer);
    return n;
  }
};

// The rebuild waits for the clock, and the device has its new sections up when it says so: the
// rebuild reads the new layout at once, and the checks its notification runs find nothing left
// to do.
TEST_P(RateBandLayoutTest, ARateChangeAcrossBandsStreamsTheNewLayout) {
  const Case c = GetParam();
  boot(c.from);
  ASSERT_TRUE(run_until_streaming(5000));
  expect_layout_of(c.from);
  const uint64_t band_changes = device().counters().band_changes;
  const uint64_t reconfigurations = snapshot_bus(object()).reconfigurations;

  change_rate(c.to);
  ASSERT_TRUE(run_until_streaming(5000));
  expect_layout_of(c.to);
  const sim::KovaStreams before =
      sim::streams_at(device().model().layout, *sim::rate_band(c.from));
  const sim::KovaStreams after = sim::streams_at(device().model().layout, *sim::rate_band(c.to));
  const bool moved = !sim::same_streams(before.tx, after.tx) ||
                     !sim::same_streams(before.rx, after.rx);
  EXPECT_EQ(device().counters().band_changes, band_changes + 1);
  // A device whose layout moved said so, and the checks ran from that; one whose layout stayed
  // said nothing.
  EXPECT_EQ(checks().empty(), !moved);
  EXPECT_EQ(checks_answering(" yes") + checks_answering(" failed"), 0u);
  EXPECT_EQ(snapshot_bus(object()).reconfigurations, reconfigurations + 1);
}

INSTANTIATE_TEST_SUITE_P(Models, RateBandLayoutTest,
                         ::testing::Values(Case{"varnisk", kVESK_KOVA_RATE_48K,
                                                kVESK_KOVA_RATE_192K},
                                           Case{"quel", kVESK_KOVA_RATE_176K4, kVESK_KOVA_RATE_96K},
                                           Case{"tamberlo", kVESK_KOVA_RATE_44K1,
                                                kVESK_KOVA_RATE_88K2}),
                         [](const auto& test) { return std::string(test.param.model); });

// The device locks to the new clock only after the rebuild has given up waiting and read its old
// sections: the streams start on the old layout, then the device's own notification runs the
// checks, which find the change and rebuild onto the new layout.
class SlowLockTest : public RateBandLayoutTest {};

TEST_P(SlowLockTest, TheDevicesNotificationBringsInALayoutThatChangedAfterTheRebuild) {
  const Case c = GetParam();
  boot(c.from);
  ASSERT_TRUE(run_until_streaming(5000));
  const uint64_t reconfigurations = snapshot_bus(object()).reconfigurations;
  sim::KovaDeviceOptions slow = device().options();
  slow.clock_accept_delay_100ns = 300 * 10'000;  // the rebuild waits 200 ms
  device().set_options(slow);

  change_rate(c.to);
  ASSERT_TRUE(run_until_streaming(5000));
  expect_layout_of(c.to);
  EXPECT_GE(checks_answering(" yes"), 1u);
  EXPECT_EQ(checks_answering(" failed"), 0u);
  // The first rebuild read the old layout; the one the checks asked for, the new.
  EXPECT_EQ(snapshot_bus(object()).reconfigurations, reconfigurations + 2);
}

// Down from quad rates: the old layout still fits the bus at the new rate, so the first rebuild
// streams it until the device speaks.
INSTANTIATE_TEST_SUITE_P(Models, SlowLockTest,
                         ::testing::Values(Case{"varnisk", kVESK_KOVA_RATE_192K,
                                                kVESK_KOVA_RATE_48K}),
                         [](const auto& test) { return std::string(test.param.model); });

}  // namespace
}  // namespace orvane::testing
