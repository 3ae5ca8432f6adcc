// What a device does on its own while owned: clock acceptance on the machine clock, stream and
// status changes reported to the owner, bursts, posts and reads on demand; the owner knobs.
#include <optional>

#include "device_fixture.h"

namespace device_test {
namespace {

using ieee1394::Outcome;
using sim::StreamDirection;

// One millisecond is 10 000 ticks of 100 ns, so every delay and clock step below is a multiple of
// kMs.
constexpr int64_t kMs = 10'000;  // 100 ns units

class DeviceBehaviour : public DeviceFixture {};

// Each case starts over from a bus reset and a fresh claim, so its checks count only what arrived
// after `before` and measure times from `start`.
TEST_F(DeviceBehaviour, EachClockSelectWriteIsAcceptedAfterTheDelay) {
  struct Case {
    const char* name;
    // An empty delay means the device never accepts; zero means it accepts with no wait. Those are
    // two different cases.
    std::optional<int64_t> delay;
  };
  // Across the three cases the counters add up: two writes each give six clock selects, and only
  // the two cases that have a delay accept, which gives four.
  const Case cases[] = {{"at once", 0}, {"20 ms", 20 * kMs}, {"never", std::nullopt}};
  const uint32_t select = device.global_byte(kKovaGlobalClockSelect);
  const uint32_t rate = device.global_byte(kKovaGlobalSampleRate);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bus.reset();
    // The owner word is emptied before own() claims it, so the claim does not depend on whether
    // the reset kept an owner.
    device.force_owner(kVESK_KOVA_NO_OWNER);
    own();
    sim::KovaDeviceOptions options = device.options();
    options.clock_accept_delay_100ns = c.delay;
    device.set_options(options);
    // The recording host keeps every quadlet from earlier cases, so growth is measured from this
    // count.
    const size_t before = host.received().size();
    // Nothing moves the clock between the two writes, so both acceptances are due at start +
    // delay.
    const int64_t start = clock.now();

    // Rates of one band: no layout change joins the acceptances (kova_rate_bands_test).
    ASSERT_TRUE(
        write(select, kova::clock_select(kVESK_KOVA_CLOCK_INTERNAL, kVESK_KOVA_RATE_32K)).ok());
    ASSERT_TRUE(
        write(select, kova::clock_select(kVESK_KOVA_CLOCK_ADAT, kVESK_KOVA_RATE_44K1)).ok());
    // An optional compares false with 0 both when it is empty and when it holds 0. Only the 20 ms
    // case therefore checks that nothing arrives one tick early, at 199 999 ticks.
    if (c.delay > 0) {
      clock.advance(*c.delay - 1);
      EXPECT_EQ(host.received().size(), before);
    }
    // 10 000 ms is far beyond any delay used, so every acceptance still pending has fired by the
    // checks below.
    clock.advance(10'000 * kMs);
    const auto got = host.received();
    // This is true only for the empty optional: the "at once" case holds 0, still has a value, and
    // goes on to the acceptance checks.
    if (!c.delay) {
      EXPECT_EQ(got.size(), before);
      EXPECT_EQ(device.peek(rate), 48000u);  // still the rate it came with
      // The rate never changed here, so the restore below is not needed.
      continue;
    }
    // One acceptance per write, each `delay` after it, and the rate follows the last one.
    ASSERT_EQ(got.size(), before + 2);
    // With a delay of 0, both quadlets carry `start` itself as their time.
    for (size_t i = before; i < got.size(); ++i)
      EXPECT_EQ(got[i],
                (RecordingHost::Quadlet{kDeviceNotificationClockAccepted, start + *c.delay}));
    // The rate is 44 100, from the ADAT write, not 32 000 from the first write: the last
    // acceptance wins.
    EXPECT_EQ(device.peek(rate), 44100u);
    // The "never" case runs after this one and expects 48 000, so the rate is put back here.
    device.poke(rate, 48000);
  }
  EXPECT_EQ(device.counters().clock_selects, 6u);
  EXPECT_EQ(device.counters().clock_accepts, 4u);

  // Unowned, the acceptance goes nowhere.
  bus.reset();
  // These options start from their defaults, not from the device's current ones; only the accept
  // delay is set.
  sim::KovaDeviceOptions options;
  options.clock_accept_delay_100ns = sim::kTypicalClockAcceptDelay100ns;
  device.set_options(options);
  // Nobody is claimed after this reset, so the acceptance has no owner to reach.
  const auto lost = device.counters().notifications_lost;
  ASSERT_TRUE(write(select, 0x0201).ok());
  clock.advance(10'000 * kMs);
  // A lost acceptance raises notifications_lost by one and leaves clock_accepts at 4. A
  // notification that could not be sent is not counted as accepted.
  EXPECT_EQ(device.counters().notifications_lost, lost + 1);
  EXPECT_EQ(device.counters().clock_accepts, 4u);
}

TEST_F(DeviceBehaviour, StreamChangesReachTheOwnerAsTheirSectionBit) {
  own();
  // The channel is kept to show that change_stream alters only the fields the lambda touches.
  const uint32_t tx_iso = device.stream(StreamDirection::kTx, 0).iso_channel;
  EXPECT_EQ(
      device.change_stream(StreamDirection::kTx, 0, [](sim::KovaStream& s) { s.midi_ports = 3; }),
      Outcome::kComplete);
  const sim::KovaStream tx = device.stream(StreamDirection::kTx, 0);
  EXPECT_EQ(tx.midi_ports, 3u);
  EXPECT_EQ(tx.iso_channel, tx_iso);  // untouched fields stay
  EXPECT_EQ(tx.channel_names, device.model().layout.tx[0].channel_names);

  // The host wrote a channel; the device forgets it.
  const KOVA_SECTIONS s = device.sections();
  // This is the byte address of RX entry 1, with entries kKovaEntryQuadlets long. Its first
  // quadlet is the one the device reports as iso_channel.
  const uint32_t rx1 = kova::stream_entry_bytes(s.rx_offset, kKovaEntryQuadlets, 1);
  // A host write lands straight in the device's view of the stream, and it sends no notification.
  ASSERT_TRUE(write(rx1, 5).ok());
  EXPECT_EQ(device.stream(StreamDirection::kRx, 1).iso_channel, 5u);
  EXPECT_EQ(device.change_stream(StreamDirection::kRx, 1,
                                 [](sim::KovaStream& e) { e.iso_channel = kKovaIsoChannelNone; }),
            Outcome::kComplete);
  uint32_t iso = 0;
  // The read goes over the bus, showing that change_stream rewrote the register as well as the
  // stream.
  ASSERT_TRUE(read(rx1, &iso).ok());
  EXPECT_EQ(iso, kKovaIsoChannelNone);

  // The count is taken as given, even the largest quadlet, and it raises one more TX notification.
  EXPECT_EQ(device.change_stream_count(StreamDirection::kTx, 0xFFFF'FFFF), Outcome::kComplete);
  EXPECT_EQ(device.stream_count(StreamDirection::kTx), 0xFFFF'FFFFu);
  // An entry the layout does not have cannot change, and nothing is said.
  EXPECT_EQ(device.change_stream(StreamDirection::kRx, 2, [](sim::KovaStream&) {}),
            Outcome::kAddressError);

  // Three changes give three notifications: TX entry, RX entry, TX count. The host's own write and
  // the refused entry add none.
  EXPECT_EQ(host.values(),
            (std::vector<uint32_t>{kDeviceNotificationTxChanged, kDeviceNotificationRxChanged,
                                   kDeviceNotificationTxChanged}));
}

TEST_F(DeviceBehaviour, StatusChangesAreReportedOnlyWhenSomethingChanged) {
  own();
  // A call that changes neither word returns nullopt and sends nothing; each real change sends one
  // StatusChanged.
  EXPECT_EQ(device.set_status(0, 0), std::nullopt);  // what it holds already
  EXPECT_EQ(device.set_status(0x11, 0), Outcome::kComplete);
  // A change to the extended word alone still counts as a change.
  EXPECT_EQ(device.set_status(0x11, 0x22), Outcome::kComplete);
  EXPECT_EQ(device.set_status(0x11, 0x22), std::nullopt);
  uint32_t status = 0, ext = 0;
  ASSERT_TRUE(read(device.global_byte(kKovaGlobalStatus), &status).ok());
  ASSERT_TRUE(read(device.global_byte(kKovaGlobalExtStatus), &ext).ok());
  EXPECT_EQ(status, 0x11u);
  EXPECT_EQ(ext, 0x22u);
  EXPECT_EQ(host.values(), (std::vector<uint32_t>{kDeviceNotificationStatusChanged,
                                                  kDeviceNotificationStatusChanged}));
}

TEST_F(DeviceBehaviour, BurstsPostsAndReadsOnDemand) {
  // With no owner the burst goes nowhere and 0 quadlets count as sent.
  EXPECT_EQ(device.notify_burst(std::vector<uint32_t>{1, 2}), 0u);  // nobody to tell
  own();
  const std::vector<uint32_t> burst = {0x01, 0x02, 0x21, 0xDEAD'BEEF};
  // Owned, it returns how many quadlets went out, here all four, delivered in order.
  EXPECT_EQ(device.notify_burst(burst), burst.size());
  EXPECT_EQ(host.values(), burst);

  // The post takes two quadlets, due 5 ms from now, and returns true once scheduled.
  ASSERT_TRUE(device.post({kDeviceNotificationTimingChanged, 0x40}, 5 * kMs));
  clock.advance(5 * kMs - 1);
  // Nothing is delivered one tick early.
  EXPECT_EQ(host.received().size(), burst.size());
  clock.advance(1);
  const auto got = host.received();
  ASSERT_EQ(got.size(), burst.size() + 2);
  // The time is exactly 5 ms because the fixture clock had not moved before the post.
  EXPECT_EQ(got[4], (RecordingHost::Quadlet{kDeviceNotificationTimingChanged, 5 * kMs}));
  EXPECT_EQ(got[5].value, 0x40u);

  uint32_t value = 0;
  // The value read back is 0x40, the last quadlet posted to the owner's address, and it costs the
  // host one read.
  EXPECT_EQ(device.read_owner_address(&value), Outcome::kComplete);
  EXPECT_EQ(value, 0x40u);
  EXPECT_EQ(host.reads(), 1);
  // Six notifications: four from the burst and two from the post. The refused burst before own()
  // does not count.
  EXPECT_EQ(device.counters().notifications, burst.size() + 2);
}

TEST(KovaDeviceOwner, PresetForeignOrKeptAcrossResets) {
  // This owner value names some other node on the bus, different from the test host.
  const uint64_t foreign = kova::owner_value(kova::node_id(0x3FF, 9), 0x0002'0000'0000);
  struct Case {
    const char* name;
    uint64_t at_plug_in;
    bool keep;
    uint64_t after_plug_in, after_reset;
  };
  // Each row gives the owner at plug-in, whether it survives a reset, and the owner expected after
  // plug-in and after a reset.
  const Case cases[] = {
      {"a real device", kVESK_KOVA_NO_OWNER, false, kVESK_KOVA_NO_OWNER, kVESK_KOVA_NO_OWNER},
      {"owned elsewhere from the start", foreign, false, foreign, kVESK_KOVA_NO_OWNER},
      {"owned elsewhere for good", foreign, true, foreign, foreign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::KovaDeviceOptions options;
    options.owner_at_plug_in = c.at_plug_in;
    options.keep_owner_across_reset = c.keep;
    // Each case builds its own device and bus, so nothing carries over between cases.
    sim::KovaDevice device(*sim::kova_preset("tamberlo"), options);
    sim::Bus bus{[] { return int64_t(0); }};
    ASSERT_TRUE(bus.add(device));
    EXPECT_EQ(device.owner(), c.after_plug_in);
    bus.reset();
    EXPECT_EQ(device.owner(), c.after_reset);
    // Off the bus and back: the plug-in value again, resets missed or not.
    device.force_owner(0x1234);
    bus.unplug(device);
    bus.reset();
    ASSERT_TRUE(bus.add(device));
    EXPECT_EQ(device.owner(), c.after_plug_in);
    bus.unplug(device);
  }
}

}  // namespace
}  // namespace device_test
