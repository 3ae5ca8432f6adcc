// ksapp's MidiOut and MidiIn on the stub DirectMusic filter: bytes sent become timed records the
// sequencer plays in order, bytes a service pass captured come back as timed bytes in order with
// the reads kept in flight, and a removed device ends both with an error.
#include "ksapp/midi.h"
#include "port_user_fixture.h"

namespace {

using namespace port_user;
using ksapp::MidiIn;
using ksapp::MidiOut;
using ksapp::TimedMidi;

TEST_F(PortUserTest, MidiOutSendsEachMessageAsOneRecordPlayedAfterItsDelta) {
  DWORD error = 0;
  auto out = MidiOut::open(*filter, kRender, 2, &error);
  ASSERT_NE(out, nullptr) << error;
  EXPECT_EQ(out->pin().state(), KSSTATE_RUN);
  std::vector<uint8_t> sysex(10, 0x22);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  const std::vector<uint8_t> on = {0x90, 0x40, 0x7F}, off = {0x80, 0x40, 0x00};
  const REFERENCE_TIME start = now();
  EXPECT_EQ(out->send(on), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(out->send(off, 10), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(out->send(sysex, 5), DWORD(ERROR_SUCCESS));  // waits for the first write
  EXPECT_LE(out->pin().in_flight(), 2u);
  EXPECT_EQ(out->flush(), DWORD(ERROR_SUCCESS));
  Sleep(50);
  const std::vector<ks_test::HeardEvent> events = heard();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].bytes, on);
  EXPECT_EQ(events[1].bytes, off);
  EXPECT_EQ(events[2].bytes, sysex);
  EXPECT_GE(events[0].time, start);
  EXPECT_EQ(events[1].time - events[0].time, 10 * kMs);
  EXPECT_EQ(events[2].time - events[1].time, 5 * kMs);
}

TEST_F(PortUserTest, MidiInGivesBackCapturedBytesInOrderWithTheirTimeAndKeepsReadsInFlight) {
  constexpr size_t kDepth = 2;
  DWORD error = 0;
  auto in = MidiIn::open(*filter, kCapture, kDepth, 64, &error);  // 5 records a read
  ASSERT_NE(in, nullptr) << error;
  std::vector<TimedMidi> got;
  EXPECT_EQ(in->receive(&got, 0), DWORD(ERROR_SUCCESS));
  EXPECT_TRUE(got.empty());

  Sleep(3);
  const REFERENCE_TIME sent = now();
  std::vector<uint8_t> burst;
  for (uint8_t b = 0; b < 8; ++b) burst.push_back(uint8_t(0x90 + b));
  notify(burst);
  while (got.size() < burst.size()) {
    const size_t before = got.size();
    ASSERT_EQ(in->receive(&got, 100), DWORD(ERROR_SUCCESS));
    ASSERT_GT(got.size(), before) << "nothing came back";
  }
  ASSERT_EQ(got.size(), burst.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].bytes, std::vector<uint8_t>{burst[i]}) << i;
    // The service pass's time, at millisecond resolution.
    EXPECT_LE(got[i].time, sent + kMs) << i;
    EXPECT_GT(got[i].time, sent - kMs) << i;
  }
  EXPECT_EQ(in->pin().in_flight(), kDepth);
}

TEST_F(PortUserTest, ARemovedDeviceEndsMidiInAndMidiOutWithAnError) {
  DWORD error = 0;
  auto out = MidiOut::open(*filter, kRender, 2, &error);
  auto in = MidiIn::open(*filter, kCapture, 2, 64, &error);
  ASSERT_TRUE(out && in);
  EXPECT_EQ(out->send(std::vector<uint8_t>{0x90, 1, 2}), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(out->flush(), DWORD(ERROR_SUCCESS));
  remove();
  std::vector<TimedMidi> got;
  EXPECT_EQ(in->receive(&got, 100), DWORD(ERROR_DEVICE_REMOVED));
  EXPECT_TRUE(got.empty());
  out->send(std::vector<uint8_t>{0x80, 1, 0});
  EXPECT_EQ(out->flush(), DWORD(ERROR_DEVICE_REMOVED));
}

}  // namespace
