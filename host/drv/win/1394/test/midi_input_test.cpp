// MIDI bytes from the device to the class driver's input callback: the right port with its own
// context, only while the port is on, with the time of their packet; and no call at all once a
// PASSIVE_LEVEL switch-off returned, or the node was dropped or removed, while the device keeps
// sending.
#include <algorithm>
#include <cstdlib>

#include "midi_fixture.h"

namespace orvane::testing {
namespace {

// The wide device's MIDI-in ports.
struct Port {
  ULONG port;
  ULONG entry;  // the device's TX entry
  ULONG slot;
};
constexpr Port kPorts[] = {{0, 0, 0}, {1, 0, 1}, {2, 1, 0}, {3, 1, 1}, {4, 1, 2}};

class MidiInputTest : public MidiTest {
 protected:
  MidiInputTest() : MidiTest(/*wide=*/true) {}

  static std::vector<std::pair<ULONG, ULONG>> ports_and_bytes(
      const std::vector<KernelMidiClient::Heard>& heard) {
    std::vector<std::pair<ULONG, ULONG>> out;
    for (const auto& h : heard) {
      EXPECT_EQ(h.irql, DISPATCH_LEVEL);
      out.emplace_back(h.port, h.byte);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(MidiInputTest, EachDeviceSlotReachesItsPortOnlyWhileThePortIsOn) {
  for (const Port& p : kPorts)
    if (p.port != 3) midi_client.enable_in(p.port, true);
  const auto send_all = [&](UCHAR base) {
    for (const Port& p : kPorts) {
      const uint8_t byte[] = {uint8_t(base + p.port)};
      device_isoch().send_midi(p.entry, p.slot, byte);
    }
    run_ms(100);
  };
  send_all(0x10);
  EXPECT_EQ(ports_and_bytes(midi_client.take()),
            (std::vector<std::pair<ULONG, ULONG>>{{0, 0x10}, {1, 0x11}, {2, 0x12}, {4, 0x14}}));

  midi_client.enable_in(3, true);
  midi_client.enable_in(0, false);
  send_all(0x20);
  EXPECT_EQ(ports_and_bytes(midi_client.take()),
            (std::vector<std::pair<ULONG, ULONG>>{{1, 0x21}, {2, 0x22}, {3, 0x23}, {4, 0x24}}));
  // Switches for another entry's port, or past the table, change nothing.
  midi_client.enable_raw(false, 0, 2, false);
  midi_client.enable_raw(false, 1, 5, true);
  midi_client.enable_raw(false, 1, ~0u, true);
  send_all(0x30);
  EXPECT_EQ(ports_and_bytes(midi_client.take()),
            (std::vector<std::pair<ULONG, ULONG>>{{1, 0x31}, {2, 0x32}, {3, 0x33}, {4, 0x34}}));
  EXPECT_EQ(midi_client.late_calls(), 0u);
}

TEST_F(MidiInputTest, AQuadletWithTheTwoByteLabelDeliversNothing) {
  midi_client.enable_in(0, true);
  // About 50 data packets whose every MIDI quadlet carries label 0x82; the byte waits behind them.
  device_isoch().break_packets(0, sim::PacketBreak::kMidiLabel82, 50);
  const uint8_t note[] = {0x90, 0x3C, 0x64};
  device_isoch().send_midi(0, 0, note);
  run_us(5000);
  EXPECT_TRUE(midi_client.take().empty());
  run_ms(100);
  EXPECT_EQ(ports_and_bytes(midi_client.take()),
            (std::vector<std::pair<ULONG, ULONG>>{{0, 0x3C}, {0, 0x64}, {0, 0x90}}));
}

TEST_F(MidiInputTest, TimesNeverDecreaseAndLieWithinOneListOfTheSendCycle) {
  midi_client.enable_in(4, true);
  std::vector<uint8_t> bytes(100);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i & 0x7F);
  device_isoch().send_midi(1, 2, bytes);
  run_ms(500);
  const std::vector<KernelMidiClient::Heard> heard = midi_client.take();
  const std::vector<sim::KovaMidiRecord> sent = device_isoch().sent_midi_records(1, 2);
  ASSERT_EQ(heard.size(), bytes.size());
  ASSERT_EQ(sent.size(), bytes.size());
  for (size_t i = 0; i < heard.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(heard[i].byte, sent[i].byte);
    EXPECT_EQ(heard[i].port, 4u);
    EXPECT_GE(heard[i].time, heard[i == 0 ? 0 : i - 1].time);
    const int64_t cycles = int64_t(heard[i].time / kTicksPerCycleAt10MHz) - int64_t(sent[i].cycle);
    EXPECT_LE(std::abs(cycles), 14) << "heard at cycle " << heard[i].time / kTicksPerCycleAt10MHz
                                    << ", sent in " << sent[i].cycle;
  }
}

TEST_F(MidiInputTest, ADeviceLoopingItsInputsBackReturnsEachPortsBytesOnTheSamePort) {
  sim::KovaIsochOptions options = device_isoch().options();
  options.loopback = true;
  device_isoch().set_options(options);
  const UCHAR notes[][3] = {{0x90, 0x3C, 0x64}, {0x91, 0x3E, 0x64}};
  const ULONG ports[] = {1, 4};  // the second slot of entry 0, the third of entry 1
  for (int i = 0; i < 2; ++i) {
    midi_client.enable_out(ports[i], true);
    midi_client.enable_in(ports[i], true);
    ASSERT_EQ(midi_client.transmit(ports[i], notes[i]), 3u);
  }
  run_ms(200);
  EXPECT_EQ(ports_and_bytes(midi_client.take()),
            (std::vector<std::pair<ULONG, ULONG>>{
                {1, 0x3C}, {1, 0x64}, {1, 0x90}, {4, 0x3E}, {4, 0x64}, {4, 0x91}}));
}

TEST_F(MidiInputTest, WithdrawingOnePortsContextLeavesTheOtherPortsDelivering) {
  for (const Port& p : kPorts) midi_client.enable_in(p.port, true);
  CHILD_EXTENSION* in = midi(slot(), true);
  ASSERT_NE(in, nullptr);
  MIDI_INPUT input{1, 0, nullptr, nullptr};
  ASSERT_EQ(send(in, kova::kIoctlMidiInputSet, input).status, STATUS_SUCCESS);
  EXPECT_NE(in->midi_input, nullptr);
  EXPECT_EQ(in->input_context[1], nullptr);
  EXPECT_EQ(in->ports[1].input_context, 0u);
  for (const Port& p : kPorts) {
    const uint8_t byte[] = {uint8_t(0x40 + p.port)};
    device_isoch().send_midi(p.entry, p.slot, byte);
  }
  run_ms(100);
  EXPECT_EQ(ports_and_bytes(midi_client.take()),
            (std::vector<std::pair<ULONG, ULONG>>{{0, 0x40}, {2, 0x42}, {3, 0x43}, {4, 0x44}}));
  EXPECT_EQ(midi_client.late_calls(), 0u);
}

// While the device keeps sending, each way the class driver can lose a port's context.
enum class LetGo { kSwitchOff, kWithdraw, kDrop, kRemove, kUnplug };

// A second device keeps the bus driver's control device when the MIDI one is unplugged.
class MidiInputEndTest : public MidiTest, public ::testing::WithParamInterface<LetGo> {
 protected:
  MidiInputEndTest() : MidiTest(/*wide=*/true, false, {"quel"}) {}
};

TEST_P(MidiInputEndTest, NoCallReachesAContextAfterItWasLetGo) {
  for (const Port& p : kPorts) midi_client.enable_in(p.port, true);
  std::vector<uint8_t> traffic(3000);
  for (size_t i = 0; i < traffic.size(); ++i) traffic[i] = uint8_t(i & 0x7F);
  for (const Port& p : kPorts) device_isoch().send_midi(p.entry, p.slot, traffic);
  run_ms(50);
  ASSERT_FALSE(midi_client.take().empty());

  const ULONG device_slot = slot();
  CHILD_EXTENSION* in = midi(device_slot, true);
  ASSERT_NE(in, nullptr);
  switch (GetParam()) {
    case LetGo::kSwitchOff:
      for (const Port& p : kPorts) midi_client.enable_in(p.port, false);
      break;
    case LetGo::kWithdraw:
      // A withdrawal is per port: each port's client lets go of its own context.
      for (const Port& p : kPorts) {
        MIDI_INPUT input{p.port, 0, nullptr, nullptr};
        ASSERT_EQ(send(in, kova::kIoctlMidiInputSet, input).status, STATUS_SUCCESS);
      }
      break;
    case LetGo::kDrop: {
      ConfigDispatchLock lock(sys());
      child_midi_drop(driver(), sys(), device_slot, true);
      break;
    }
    case LetGo::kRemove:
      EXPECT_FALSE(machine.kernel().pnp().request_removal(in->pdo));
      break;
    case LetGo::kUnplug:
      machine.unplug(device_in(device_slot));
      for (int i = 0; i < 100 && midi(device_slot, true) != nullptr; ++i) run_ms(10);
      EXPECT_EQ(midi(device_slot, true), nullptr);
      break;
  }
  midi_client.release_contexts();
  midi_client.take();
  run_ms(300);
  EXPECT_EQ(midi_client.late_calls(), 0u);
  EXPECT_TRUE(midi_client.take().empty());
}

std::string way_name(const ::testing::TestParamInfo<LetGo>& way) {
  static const char* const kNames[] = {"SwitchOff", "Withdraw", "Drop", "Remove", "Unplug"};
  return kNames[int(way.param)];
}

INSTANTIATE_TEST_SUITE_P(Ways, MidiInputEndTest,
                         ::testing::Values(LetGo::kSwitchOff, LetGo::kWithdraw, LetGo::kDrop,
                                           LetGo::kRemove, LetGo::kUnplug),
                         way_name);

}  // namespace
}  // namespace orvane::testing
