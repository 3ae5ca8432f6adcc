// The stream layout follows the clock's rate band: once a clock change into another band has been
// applied, the device rewrites the sections whose entries differ there (the host's channels in
// them forgotten) and tells its owner after the acceptance; within a band nothing moves.
#include <optional>
#include <string>
#include <vector>

#include "device_fixture.h"

namespace device_test {
namespace {

using sim::StreamDirection;

constexpr int64_t kMs = 10'000;  // 100 ns units
constexpr uint32_t kAccepted = kDeviceNotificationClockAccepted;
constexpr uint32_t kBoth = kDeviceNotificationTxChanged | kDeviceNotificationRxChanged;
constexpr uint32_t kHostChannel = 5;

// A fixture of any model, for tables that go through several.
class Rig : public DeviceFixture {
 public:
  explicit Rig(const char* model, sim::KovaDeviceOptions options)
      : DeviceFixture(model, options) {}
  void TestBody() override {}

  // The host's channel in the first entry of each section, as a host writes it before streaming.
  void write_channels() {
    const KOVA_SECTIONS s = device.sections();
    for (uint32_t offset : {s.tx_offset, s.rx_offset})
      ASSERT_TRUE(write(kova::stream_entry_bytes(offset, kKovaEntryQuadlets, 0), kHostChannel).ok());
  }
  std::vector<uint32_t> widths(StreamDirection direction) const {
    std::vector<uint32_t> out;
    for (uint32_t e = 0; e < device.stream_count(direction); ++e)
      out.push_back(device.stream(direction, e).audio_channels);
    return out;
  }
};

sim::KovaDeviceOptions accepting() {
  sim::KovaDeviceOptions options;
  options.clock_accept_delay_100ns = sim::kTypicalClockAcceptDelay100ns;
  return options;
}

TEST(KovaRateBands, TheLayoutFollowsTheClockIntoEachBand) {
  struct Step {
    uint32_t rate;
    std::vector<uint32_t> said;  // after the acceptance
    std::vector<uint32_t> tx, rx;
    StreamDirection direction;  // one channel name of the layout now
    uint32_t entry, channel;
    const char* name;
  };
  struct Case {
    const char* model;
    std::vector<Step> steps;
  };
  constexpr auto kTx = StreamDirection::kTx;
  constexpr auto kRx = StreamDirection::kRx;
  const Case cases[] = {
      {"varnisk",
       {{kVESK_KOVA_RATE_96K, {kAccepted, kBoth}, {16, 8}, {16, 8, 8, 4}, kTx, 1, 4, "ADAT B1/2"},
        {kVESK_KOVA_RATE_88K2, {kAccepted}, {16, 8}, {16, 8, 8, 4}, kRx, 3, 3, "TDIF 7/8"},
        {kVESK_KOVA_RATE_192K, {kAccepted, kBoth}, {8, 4}, {8, 4, 8}, kRx, 1, 1, "ADAT A5-8"},
        {kVESK_KOVA_RATE_44K1, {kAccepted, kBoth}, {16, 16}, {16, 16, 8, 8}, kRx, 3, 7, "TDIF 8"}}},
      {"quel",
       {{kVESK_KOVA_RATE_176K4, {kAccepted, kBoth}, {10, 2}, {10, 2}, kTx, 0, 9, "ADAT 5-8"},
        {kVESK_KOVA_RATE_96K, {kAccepted, kBoth}, {12, 2}, {12, 2}, kRx, 0, 8, "ADAT 1/2"},
        {kVESK_KOVA_RATE_32K, {kAccepted, kBoth}, {16, 2}, {16, 2}, kRx, 0, 15, "ADAT 8"}}},
      // The same eight channels at both its bands.
      {"tamberlo", {{kVESK_KOVA_RATE_96K, {kAccepted}, {8}, {8}, kTx, 0, 7, "Analog 8"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    Rig rig(c.model, accepting());
    rig.own();
    const uint32_t select = rig.device.global_byte(kKovaGlobalClockSelect);
    uint64_t band_changes = 0;
    std::optional<sim::RateBand> band = sim::RateBand::kLow;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.rate);
      rig.write_channels();
      const size_t before = rig.host.received().size();
      ASSERT_TRUE(
          rig.write(select, kova::clock_select(kVESK_KOVA_CLOCK_INTERNAL, step.rate)).ok());
      // Nothing moves before the clock has: the old layout stands until the acceptance.
      rig.clock.advance(sim::kTypicalClockAcceptDelay100ns - 1);
      EXPECT_EQ(rig.device.stream(kTx, 0).iso_channel, kHostChannel);
      rig.clock.advance(100 * kMs);
      const auto got = rig.host.received();
      std::vector<uint32_t> said;
      for (size_t i = before; i < got.size(); ++i) said.push_back(got[i].value);
      EXPECT_EQ(said, step.said);
      band_changes += sim::rate_band(step.rate) != band;
      band = sim::rate_band(step.rate);
      EXPECT_EQ(rig.device.counters().band_changes, band_changes);

      EXPECT_EQ(rig.widths(kTx), step.tx);
      EXPECT_EQ(rig.widths(kRx), step.rx);
      const auto names = rig.device.stream(step.direction, step.entry).channel_names;
      ASSERT_LT(step.channel, names.size());
      EXPECT_EQ(names[step.channel], step.name);
      // New entries are new streams: the host's channels in them are gone; a section that stayed
      // keeps them.
      const bool rewritten = step.said.size() > 1;
      for (StreamDirection d : {kTx, kRx})
        EXPECT_EQ(rig.device.stream(d, 0).iso_channel,
                  rewritten ? kKovaIsoChannelNone : kHostChannel);
    }
  }
}

// A select the device never applies changes nothing; an unowned device follows its clock all the
// same, and what it says is lost.
TEST(KovaRateBands, OnlyAnAppliedClockMovesTheLayout) {
  {
    Rig rig("varnisk", {});  // never accepts
    rig.own();
    ASSERT_TRUE(rig.write(rig.device.global_byte(kKovaGlobalClockSelect),
                          kova::clock_select(kVESK_KOVA_CLOCK_INTERNAL, kVESK_KOVA_RATE_192K))
                    .ok());
    rig.clock.advance(10'000 * kMs);
    EXPECT_EQ(rig.widths(StreamDirection::kRx), (std::vector<uint32_t>{16, 16, 8, 8}));
    EXPECT_TRUE(rig.host.received().empty());
  }
  Rig rig("varnisk", accepting());
  ASSERT_TRUE(rig.write(rig.device.global_byte(kKovaGlobalClockSelect),
                        kova::clock_select(kVESK_KOVA_CLOCK_INTERNAL, kVESK_KOVA_RATE_192K))
                  .ok());
  rig.clock.advance(100 * kMs);
  EXPECT_EQ(rig.widths(StreamDirection::kRx), (std::vector<uint32_t>{8, 4, 8}));
  EXPECT_EQ(rig.device.counters().notifications_lost, 2u);
  EXPECT_TRUE(rig.host.received().empty());
}

}  // namespace
}  // namespace device_test
