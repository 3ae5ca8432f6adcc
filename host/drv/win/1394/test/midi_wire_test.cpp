// Queued MIDI bytes on the wire, as the simulated device receives them: in order, on the port's
// own entry and slot, never faster than one byte per port every three packets, and a call's
// first byte no earlier than its spacing after the previous spaced byte.
#include <numeric>

#include "midi_fixture.h"

namespace orvane::testing {
namespace {

class MidiWireTest : public MidiTest {
 protected:
  MidiWireTest() : MidiTest(/*wide=*/true) {}

  // The device's receive faults that concern MIDI, over both entries.
  uint64_t midi_faults() {
    uint64_t faults = 0;
    for (ULONG e : {0u, 1u})
      faults += device_counters(e).midi_pace_errors + device_counters(e).midi_slot_errors;
    return faults;
  }
};

class MidiRateTest : public MidiWireTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  void SetUp() override {
    MidiWireTest::SetUp();
    if (HasFatalFailure()) return;
    const uint32_t rate = GetParam();
    if (rate != kVESK_KOVA_RATE_48K) {
      ASSERT_EQ(rate_set(rate), DWORD(ERROR_SUCCESS));
      settle();
      for (ULONG e : {0u, 1u}) device_isoch().reset_receive(e);
      ASSERT_TRUE(talk_running());
    }
    const ULONG hz = rate == kVESK_KOVA_RATE_48K ? 48000 : rate == kVESK_KOVA_RATE_96K ? 96000 : 192000;
    ASSERT_EQ(talk(1)->rate_hz, hz);
  }
};

TEST_P(MidiRateTest, ABurstOnOnePortArrivesInOrderThreePacketsApart) {
  // Port 3 is the second slot of the second entry.
  std::vector<UCHAR> burst(150);
  std::iota(burst.begin(), burst.end(), UCHAR(0));
  midi_client.enable_out(3, true);
  ASSERT_EQ(midi_client.transmit(3, burst), burst.size());
  run_ms(1000);

  const std::vector<sim::KovaMidiRecord> got = device_got(3);
  EXPECT_EQ(bytes_of(got), burst);
  for (size_t i = 1; i < got.size(); ++i)
    EXPECT_GE(got[i].packet - got[i - 1].packet, 3u) << "byte " << i;
  EXPECT_EQ(midi_faults(), 0u);
  for (ULONG e : {0u, 1u})
    for (ULONG s = 0; s < 3; ++s) {
      const bool used = e == 1 && s == 1;
      EXPECT_EQ(device_isoch().received_midi(e, s).empty(), !used) << e << "/" << s;
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, MidiRateTest,
                         ::testing::Values(kVESK_KOVA_RATE_48K, kVESK_KOVA_RATE_96K,
                                           kVESK_KOVA_RATE_192K),
                         [](const auto& rate) { return "index" + std::to_string(rate.param); });

TEST_F(MidiWireTest, EachPortReachesItsOwnEntryAndSlot) {
  const struct {
    ULONG port;
    ULONG entry;
    ULONG slot;
  } ports[] = {{0, 0, 0}, {1, 0, 1}, {2, 1, 0}, {3, 1, 1}, {4, 1, 2}};
  for (const auto& p : ports) {
    midi_client.enable_out(p.port, true);
    const UCHAR bytes[] = {UCHAR(0x90 + p.port), UCHAR(p.port)};
    ASSERT_EQ(midi_client.transmit(p.port, bytes), 2u);
  }
  run_ms(200);
  for (const auto& p : ports) {
    SCOPED_TRACE(p.port);
    EXPECT_EQ(device_isoch().received_midi(p.entry, p.slot),
              (std::vector<uint8_t>{uint8_t(0x90 + p.port), uint8_t(p.port)}));
  }
  EXPECT_EQ(midi_faults(), 0u);
}

TEST_F(MidiWireTest, ACallsFirstByteLeavesNoEarlierThanItsSpacingAfterThePrevious) {
  midi_client.enable_out(0, true);
  // Call 1 (30 bytes, about 90 packets on the wire) holds call 2 back; call 3 comes 5 ms after
  // call 2 and must keep those 40 cycles on the wire, not follow call 2 at once.
  std::vector<UCHAR> first(30);
  std::iota(first.begin(), first.end(), UCHAR(0));
  const std::vector<UCHAR> second = {0x80, 0x3C, 0x00}, third = {0x90, 0x3E, 0x64};
  ASSERT_EQ(midi_client.transmit(0, first), 30u);
  run_us(5000);
  ASSERT_EQ(midi_client.transmit(0, second), 3u);
  run_us(5000);
  ASSERT_EQ(midi_client.transmit(0, third), 3u);
  run_ms(300);
  const std::vector<sim::KovaMidiRecord> got = device_got(0);
  ASSERT_EQ(got.size(), 36u);
  EXPECT_GE(got[30].packet - got[29].packet, 3u);  // call 2 had no spaced byte to wait for
  EXPECT_LT(got[30].packet - got[29].packet, 8u);
  EXPECT_GE(got[33].packet - got[30].packet, 40u);
  EXPECT_LT(got[33].packet - got[30].packet, 48u);
  EXPECT_EQ(midi_faults(), 0u);
}

}  // namespace
}  // namespace orvane::testing
