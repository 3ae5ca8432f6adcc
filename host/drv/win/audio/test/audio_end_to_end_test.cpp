// The audio driver on the real bus driver's audio node, on a simulated machine with one
// Tamberlo: the filter it shows, a speaker set that rebuilds the node (once), a set refused
// while a locking ASIO client is open, and a removed node that a rate change must not reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "audio_machine_fixture.h"

namespace orvane::audio_test {
namespace {

TEST_F(AudioEndToEndTest, TheAudioNodeShowsOneFilterWithFourPinsAndStereo) {
  for (const GUID& category : {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE})
    EXPECT_EQ(ks::StreamFilter::find(category).size(), 1u);
  std::optional<ks::StreamFilter> f = audio_filter();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->header().NumberOfStreams, 4u);
  const bool bridges[] = {false, true, false, true};
  for (ULONG i = 0; i < 4; ++i) EXPECT_EQ(f->stream_info(i).BridgeStream, bridges[i]) << i;
  const KSTOPOLOGY& topology = *f->header().Topology;
  ASSERT_EQ(topology.TopologyNodesCount, 2u);
  EXPECT_EQ(topology.TopologyNodes[0], KSNODETYPE_DAC);
  EXPECT_EQ(topology.TopologyNodes[1], KSNODETYPE_ADC);
  EXPECT_EQ(topology.TopologyConnectionsCount, 4u);
  EXPECT_EQ(speaker_mask(*f), KSAUDIO_SPEAKER_STEREO);
  EXPECT_EQ(render_channels(*f), 2u);
}

TEST_F(AudioEndToEndTest, ASpeakerSetRebuildsTheNodeOnceAndIsRefusedWhileLocked) {
  std::optional<ks::StreamFilter> f = audio_filter();
  ASSERT_TRUE(f);
  PDEVICE_OBJECT first_node = f->pdo();
  const uint64_t starts = pnp().counters().starts;

  EXPECT_EQ(speaker_set(*f, KSAUDIO_SPEAKER_5POINT1), STATUS_SUCCESS);
  EXPECT_EQ(stored_speakers(), KSAUDIO_SPEAKER_5POINT1);
  settle();
  // The old node went (its adapter uninitialised) and a new one started with six channels.
  EXPECT_FALSE(pnp().node(first_node).has_value() &&
               pnp().node(first_node)->state == kern::PnpState::Started);
  EXPECT_EQ(pnp().counters().starts, starts + 1);
  f = audio_filter();
  ASSERT_TRUE(f);
  EXPECT_EQ(speaker_mask(*f), KSAUDIO_SPEAKER_5POINT1);
  EXPECT_EQ(render_channels(*f), 6u);

  // The same mask again changes nothing: no rebuild.
  EXPECT_EQ(speaker_set(*f, KSAUDIO_SPEAKER_5POINT1), STATUS_SUCCESS);
  settle();
  EXPECT_EQ(pnp().counters().starts, starts + 1);

  // A locking ASIO client holds the parameters: the set is refused and nothing changes.
  HANDLE control = open_control();
  ASSERT_NE(control, INVALID_HANDLE_VALUE);
  HANDLE events[2];
  {
    kern::ProcessScope acting(user);
    for (HANDLE& event : events) event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  }
  ASIO_OPEN open{};
  open.switch_event = uint32_t(reinterpret_cast<uintptr_t>(events[0]));
  open.reset_event = uint32_t(reinterpret_cast<uintptr_t>(events[1]));
  open.status = 0xFFFFFFFF;
  ASSERT_TRUE(user_request(control, kova::kIoctlAsioOpen, &open, sizeof(open)));
  ASSERT_EQ(open.status, kova::kAsioStatusOk);
  EXPECT_EQ(speaker_set(*f, KSAUDIO_SPEAKER_STEREO), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(speaker_mask(*f), KSAUDIO_SPEAKER_5POINT1);
  EXPECT_EQ(stored_speakers(), KSAUDIO_SPEAKER_5POINT1);
  close(control);
  {
    kern::ProcessScope acting(user);
    for (HANDLE event : events) CloseHandle(event);
  }
  settle();
  EXPECT_EQ(pnp().counters().starts, starts + 1);
}

// The node is removed while the bus driver still wants it: it stays, not started, and the next
// rate change must not call into the adapter that went with it.
TEST_F(AudioEndToEndTest, ARateChangeAfterTheNodesRemovalReachesNoAdapter) {
  std::optional<ks::StreamFilter> f = audio_filter();
  ASSERT_TRUE(f);
  PDEVICE_OBJECT node = f->pdo();
  EXPECT_FALSE(pnp().request_removal(node));
  pnp().wait_idle();
  ASSERT_TRUE(pnp().node(node).has_value());
  EXPECT_NE(pnp().node(node)->state, kern::PnpState::Started);
  EXPECT_TRUE(ks::StreamFilter::find(KSCATEGORY_AUDIO).empty());

  HANDLE control = open_control();
  ASSERT_NE(control, INVALID_HANDLE_VALUE);
  uint32_t index = 1;  // 44.1 kHz, within the running band
  EXPECT_TRUE(user_request(control, kova::kIoctlBusSampleRateSet, &index, sizeof(index)));
  close(control);
  settle();
}

}  // namespace
}  // namespace orvane::audio_test
