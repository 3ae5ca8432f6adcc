// MIDI output across the configuration's life: a switched-off port keeps its bytes, a rebuild
// drops what was queued and keeps the switches of a node it keeps, a switch made while no stream
// exists holds for the streams built next, and a new node starts with every port off.
#include "midi_fixture.h"

namespace orvane::testing {
namespace {

class MidiLifecycleTest : public MidiTest {
 protected:
  MidiLifecycleTest() : MidiTest(false, false, {"quel"}) {}

  // After a rebuild: waits until the new talk streams reach the device again.
  void streams_rebuilt() {
    settle();
    for (uint32_t e = 0; e < 4; ++e) device_isoch().reset_receive(e);
    ASSERT_TRUE(talk_running());
  }
  std::vector<UCHAR> arrived() { return bytes_of(device_got(0)); }
};

TEST_F(MidiLifecycleTest, AnOffPortKeepsItsBytesAndARebuildDropsThemAndKeepsTheSwitch) {
  const std::vector<UCHAR> a = {0x90, 0x01, 0x02}, b = {0x91, 0x03, 0x04}, c = {0x92, 0x05, 0x06};
  ASSERT_EQ(midi_client.transmit(0, a), 3u);
  run_ms(100);
  EXPECT_TRUE(arrived().empty());
  midi_client.enable_out(0, true);
  run_ms(100);
  EXPECT_EQ(arrived(), a);

  // Queued while off, then a rebuild (a rate of the same band): b is gone for good.
  midi_client.enable_out(0, false);
  ASSERT_EQ(midi_client.transmit(0, b), 3u);
  const CHILD_EXTENSION* node = midi(slot(), false);
  ASSERT_EQ(rate_set(kVESK_KOVA_RATE_44K1), DWORD(ERROR_SUCCESS));
  streams_rebuilt();
  midi_client.enable_out(0, true);
  run_ms(200);
  EXPECT_TRUE(arrived().empty());

  // The node stayed, and so does its switch through the next rebuild.
  ASSERT_EQ(rate_set(kVESK_KOVA_RATE_48K), DWORD(ERROR_SUCCESS));
  streams_rebuilt();
  EXPECT_EQ(midi(slot(), false), node);
  ASSERT_EQ(midi_client.transmit(0, c), 3u);
  run_ms(200);
  EXPECT_EQ(arrived(), c);
}

TEST_F(MidiLifecycleTest, ASwitchMadeWhileNoStreamExistsHoldsForTheNextStreams) {
  // A band change whose rebuild makes no stream: the class driver switches the port on then.
  services.streams = false;
  ASSERT_EQ(rate_set(kVESK_KOVA_RATE_96K), DWORD(ERROR_SUCCESS));
  settle();
  ASSERT_EQ(talk(0), nullptr);
  midi_client.enable_out(0, true);

  services.streams = true;
  ASSERT_EQ(rate_set(kVESK_KOVA_RATE_88K2), DWORD(ERROR_SUCCESS));
  streams_rebuilt();
  const std::vector<UCHAR> note = {0x90, 0x3C, 0x64};
  ASSERT_EQ(midi_client.transmit(0, note), 3u);
  run_ms(200);
  EXPECT_EQ(arrived(), note);
}

TEST_F(MidiLifecycleTest, ANewNodeStartsWithEveryPortOff) {
  midi_client.enable_out(0, true);
  midi_client.enable_in(0, true);
  sim::KovaDevice& old_device = device_in(slot());
  machine.unplug(old_device);
  settle();
  machine.add_device("tamberlo");
  settle();
  ASSERT_TRUE(talk_running());
  for (bool input : {false, true}) {
    const CHILD_EXTENSION* node = midi(slot(), input);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(std::count(std::begin(node->port_enabled), std::end(node->port_enabled), 0),
              std::ssize(node->port_enabled));
  }
  KernelMidiClient fresh;
  ASSERT_EQ(fresh.start(midi(slot(), false), midi(slot(), true)), STATUS_SUCCESS);
  const std::vector<UCHAR> note = {0x90, 0x3C, 0x64};
  ASSERT_EQ(fresh.transmit(0, note), 3u);
  run_ms(100);
  EXPECT_TRUE(arrived().empty());
  fresh.enable_out(0, true);
  run_ms(100);
  EXPECT_EQ(arrived(), note);
}

}  // namespace
}  // namespace orvane::testing
