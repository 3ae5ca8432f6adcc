// The class drivers' streams on the child nodes: what an open hands out and locks, when it may
// change the rate, what a refused open leaves alone, the AC-3 enables, which node may close a
// stream, and the render map's staging layout across a rebuild.
#include <cstring>
#include <memory>
#include <set>

#include "IsochStream.h"
#include "IsochStreams.h"
#include "WaveEntryPoints.h"
#include "class_driver_fixture.h"
#include "kova/guid64.h"
#include "kova/registers.h"
#include "orvane/format/rates.h"
#include "sim/KovaModel.h"

namespace orvane::testing {
namespace {

constexpr DWORD kOk = ERROR_SUCCESS;
constexpr DWORD kRefused = ERROR_GEN_FAILURE;

class ClassStreamTest : public ClassDriverTest {
 protected:
  ULONG quel() { return slot_of_model(kModelQuel); }
  // Every routed render channel: the map then spans the talk streams of both devices.
  void render_all_channels() {
    SPEAKER_CONFIG config{0, 1};
    ASSERT_TRUE(request(control_handle, kova::kIoctlBusSpeakerConfigSet, config).ok);
    settle();
    services.clear();
  }
  uint32_t ac3_enable_of_quel() {
    const sim::KovaDevice& device = device_in(quel());
    for (uint32_t e = 0; e < 4; ++e) {
      const sim::KovaStream entry = device.stream(sim::StreamDirection::kRx, e);
      if (entry.ac3_caps != 0) return entry.ac3_enable;
    }
    ADD_FAILURE() << "no AC-3 entry";
    return 0;
  }
  uint32_t quel_ac3_mask() {
    for (ULONG k = 0; k < kStreams; ++k)
      if (const IsochStream* s = sys().talk()[k]; s != nullptr && s->slot == quel() && s->ac3_mask)
        return s->ac3_mask;
    return 0;
  }

  class_driver::Listener listener;
};

TEST_F(ClassStreamTest, ARenderOpenAtTheBusRateHandsOutItsPathAndLocksTheRate) {
  render_all_channels();
  HANDLE config_changed = config_changed_event();
  const ULONG channels = sys().wdm_render_channels;
  WDM_STREAM stream = pcm_stream(true, 48000, &listener, channels, 24);
  const Sent sent = send(audio(), kova::kIoctlWdmStreamOpen, stream);
  ASSERT_EQ(sent.status, STATUS_SUCCESS);
  EXPECT_EQ(sent.information, sizeof(WDM_STREAM));
  EXPECT_EQ(stream.submit, &render_submit);
  EXPECT_EQ(stream.remove, &render_remove);
  EXPECT_EQ(stream.run, &render_run);
  EXPECT_EQ(stream.context, &sys());
  EXPECT_EQ(stream.reconfiguring, &sys().reconfiguring);
  EXPECT_EQ(stream.rebuilding, &sys().children_rebuild);
  EXPECT_EQ(sys().wdm_render->context, &listener);
  EXPECT_EQ(sys().wdm_render->completed, &class_driver::completed);
  // The engines read the running byte; buffers are not taken yet.
  stream.run(stream.context, TRUE);
  EXPECT_EQ(sys().wdm_render_running, 1);
  stream.run(stream.context, FALSE);
  EXPECT_EQ(sys().wdm_render_running, 0);
  UCHAR samples[64] = {};
  EXPECT_FALSE(stream.submit(stream.context, samples, samples, sizeof(samples)));
  EXPECT_EQ(stream.remove(stream.context, nullptr), nullptr);

  // Each client channel's place in a staging frame of its talk stream, 3 bytes a sample.
  std::set<ULONG> devices;
  for (ULONG j = 0; j < channels; ++j) {
    SCOPED_TRACE(j);
    const ROUTE_ENTRY& route = sys().render_routes[j];
    const IsochStream* talk = isoch_stream_at(sys(), route.stream, kStreamTalk);
    ASSERT_NE(talk, nullptr);
    devices.insert(talk->slot);
    EXPECT_EQ(route.offset, route.channel * 3);
    EXPECT_EQ(route.frame_bytes, talk->audio_channels * 3);
  }
  EXPECT_EQ(devices.size(), 2u);

  EXPECT_EQ(wdm_streams(), 1u);
  EXPECT_TRUE(signalled(config_changed));
  EXPECT_EQ(rate_set(1), kRefused);
  EXPECT_EQ(stored(kSettingSampleRateIndex), 2u);

  EXPECT_EQ(close_stream(audio(), kVESK_KOVA_WDM_STREAM_RENDER), STATUS_SUCCESS);
  EXPECT_EQ(wdm_streams(), 0u);
  EXPECT_TRUE(signalled(config_changed));
  EXPECT_EQ(sys().wdm_render->completed, nullptr);
  EXPECT_EQ(sys().wdm_render->context, &listener) << "the context stays";
  EXPECT_EQ(rate_set(1), kOk);
}

// Everything an open checks before it acts: a refusal leaves the record, the clients, the stored
// rate, the open kinds and the events alone.
TEST_F(ClassStreamTest, RefusedOpensChangeNothing) {
  class_driver::Listener other;
  struct Case {
    const char* what;
    bool ac3;  // sent by quel's MIDI-out node as the AC-3 client
    std::function<void(WDM_STREAM&)> shape;
    std::function<void()> arrange;
    std::function<void()> restore;
    NTSTATUS status;
  };
  auto none = [] {};
  const Case cases[] = {
      {"no channels", false, [](WDM_STREAM& s) { s.channels = 0; }, none, none,
       STATUS_INVALID_PARAMETER},
      {"more channels than routed", false,
       [&](WDM_STREAM& s) { s.channels = sys().wdm_render_channels + 1; }, none, none,
       STATUS_INVALID_PARAMETER},
      {"20-bit container", false, [](WDM_STREAM& s) { s.container_bits = s.valid_bits = 20; }, none,
       none, STATUS_INVALID_PARAMETER},
      {"no valid bits", false, [](WDM_STREAM& s) { s.valid_bits = 0; }, none, none,
       STATUS_INVALID_PARAMETER},
      {"valid bits beyond the container", false, [](WDM_STREAM& s) { s.valid_bits = 24; }, none,
       none, STATUS_INVALID_PARAMETER},
      {"three AC-3 channels", true, [](WDM_STREAM& s) { s.channels = 3; }, none, none,
       STATUS_INVALID_PARAMETER},
      {"AC-3 at another rate", true, [](WDM_STREAM& s) { s.sample_rate = 44100; }, none, none,
       STATUS_UNSUCCESSFUL},
      {"streams being rebuilt", false, [](WDM_STREAM&) {},
       [&] { shared_store(sys().reconfiguring, 1); }, [&] { shared_store(sys().reconfiguring, 0); },
       STATUS_UNSUCCESSFUL},
      {"rate unreadable", false, [](WDM_STREAM&) {},
       [&] {
         machine.kernel().registry().fail_value_reads(u"Sampling Rate Index",
                                                      STATUS_INSUFFICIENT_RESOURCES);
       },
       [&] { machine.kernel().registry().clear_read_failures(); }, STATUS_UNSUCCESSFUL},
      {"a new rate while capture is open", false, [](WDM_STREAM& s) { s.sample_rate = 44100; },
       [&] {
         WDM_STREAM capture = pcm_stream(false, 48000, &other, 1);
         ASSERT_EQ(open(audio(), capture), STATUS_SUCCESS);
       },
       [&] { close_stream(audio(), kVESK_KOVA_WDM_STREAM_CAPTURE); }, STATUS_UNSUCCESSFUL},
  };
  HANDLE config_changed = config_changed_event();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    signalled(config_changed);  // what the arrangement signalled
    const uint32_t open_before = wdm_streams();
    const WDM_CLIENT render_before = *sys().wdm_render;
    const WDM_CLIENT ac3_before = *sys().wdm_ac3;
    services.clear();
    WDM_STREAM stream =
        c.ac3 ? ac3_stream(48000, true, &listener) : pcm_stream(true, 48000, &listener, 2, 16);
    c.shape(stream);
    WDM_STREAM before;
    std::memcpy(&before, &stream, sizeof(stream));
    const CHILD_EXTENSION* node = c.ac3 ? midi(quel(), false) : audio();
    const Sent sent = send(node, kova::kIoctlWdmStreamOpen, stream);
    EXPECT_EQ(sent.status, c.status);
    EXPECT_EQ(sent.information, 0u);
    EXPECT_EQ(std::memcmp(&before, &stream, sizeof(stream)), 0);
    EXPECT_EQ(std::memcmp(&render_before, sys().wdm_render, sizeof(WDM_CLIENT)), 0);
    EXPECT_EQ(std::memcmp(&ac3_before, sys().wdm_ac3, sizeof(WDM_CLIENT)), 0);
    EXPECT_EQ(sys().wdm_ac3_open, 0);
    EXPECT_EQ(ac3_enable_of_quel(), 0u);
    EXPECT_EQ(wdm_streams(), open_before);
    EXPECT_FALSE(signalled(config_changed));
    c.restore();
    EXPECT_EQ(stored(kSettingSampleRateIndex), 2u);
    settle();
    EXPECT_EQ(count("reconfigure"), 0u);
  }
}

// The AC-3 client's enables follow its own open and close; PCM streams opening and closing in
// between, and a rebuild, leave them on.
TEST_F(ClassStreamTest, Ac3EnablesFollowOnlyTheAc3Client) {
  const uint32_t mask = quel_ac3_mask();
  ASSERT_NE(mask, 0u);
  CHILD_EXTENSION* ac3_node = midi(quel(), false);
  WDM_STREAM ac3 = ac3_stream(48000, true, &listener);
  ASSERT_EQ(open(ac3_node, ac3), STATUS_SUCCESS);
  EXPECT_EQ(ac3.submit, &ac3_submit);
  EXPECT_EQ(ac3.run, &ac3_run);
  EXPECT_EQ(ac3_enable_of_quel(), mask);

  class_driver::Listener pcm;
  WDM_STREAM render = pcm_stream(true, 48000, &pcm);
  ASSERT_EQ(open(audio(), render), STATUS_SUCCESS);
  EXPECT_EQ(close_stream(audio(), kVESK_KOVA_WDM_STREAM_RENDER), STATUS_SUCCESS);
  WDM_STREAM capture = pcm_stream(false, 48000, &pcm, 1);
  ASSERT_EQ(open(audio(), capture), STATUS_SUCCESS);
  EXPECT_EQ(close_stream(audio(), kVESK_KOVA_WDM_STREAM_CAPTURE), STATUS_SUCCESS);
  EXPECT_EQ(ac3_enable_of_quel(), mask);
  machine.bus_reset();
  settle();
  EXPECT_GE(count("reconfigure"), 1u);
  EXPECT_EQ(ac3_enable_of_quel(), mask);

  EXPECT_EQ(close_stream(ac3_node, kVESK_KOVA_WDM_STREAM_AC3), STATUS_SUCCESS);
  EXPECT_EQ(ac3_enable_of_quel(), 0u);
  EXPECT_EQ(sys().wdm_ac3_open, 0);

  // PCM data on the AC-3 client switches the enables off.
  WDM_STREAM pcm_on_ac3 = ac3_stream(48000, false, &listener);
  ASSERT_EQ(open(ac3_node, pcm_on_ac3), STATUS_SUCCESS);
  EXPECT_EQ(ac3_enable_of_quel(), 0u);
  EXPECT_EQ(close_stream(ac3_node, kVESK_KOVA_WDM_STREAM_AC3), STATUS_SUCCESS);
}

// Each kind is open for one node: a close of a kind that is not open, or from a node that did not
// open it, changes nothing, so the AC-3 driver's habit of closing before it opens never unlocks
// the rate under a playing render stream.
TEST_F(ClassStreamTest, OnlyTheOpeningNodeClosesAKind) {
  WDM_STREAM render = pcm_stream(true, 48000, &listener);
  ASSERT_EQ(open(audio(), render), STATUS_SUCCESS);
  CHILD_EXTENSION* ac3_node = midi(quel(), false);
  class_driver::Listener ac3_listener;
  const struct {
    const char* what;
    std::function<NTSTATUS()> step;
    uint32_t open_after;
  } steps[] = {
      {"AC-3 close before the open", [&] { return close_stream(ac3_node, 2); }, 1},
      {"AC-3 open",
       [&] {
         WDM_STREAM ac3 = ac3_stream(48000, true, &ac3_listener);
         return open(ac3_node, ac3);
       },
       2},
      {"render close from the MIDI node", [&] { return close_stream(ac3_node, 1); }, 2},
      {"AC-3 close at the stream's end", [&] { return close_stream(ac3_node, 2); }, 1},
      {"a close of any value above 1 is AC-3's", [&] { return close_stream(audio(), 7); }, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.step(), STATUS_SUCCESS);
    EXPECT_EQ(wdm_streams(), s.open_after);
    EXPECT_EQ(rate_set(1), kRefused);
  }
  EXPECT_EQ(sys().wdm_render->completed, &class_driver::completed);
  EXPECT_EQ(close_stream(audio(), kVESK_KOVA_WDM_STREAM_RENDER), STATUS_SUCCESS);
  EXPECT_EQ(wdm_streams(), 0u);
}

// The audio node dropped with a stream open gives the lock back; its late close finds nothing.
TEST_F(ClassStreamTest, DroppingTheAudioNodeClosesItsStreams) {
  WDM_STREAM render = pcm_stream(true, 48000, &listener);
  ASSERT_EQ(open(audio(), render), STATUS_SUCCESS);
  HANDLE config_changed = config_changed_event();
  CHILD_EXTENSION* old_node = audio();
  {
    ConfigDispatchLock lock(sys());
    bool dropped = false;
    ASSERT_EQ(child_audio_drop(driver(), sys(), &dropped), STATUS_SUCCESS);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(sys().wdm_streams, 0u);
    EXPECT_EQ(send(old_node, kova::kIoctlWdmStreamClose, &render, 0, 0).status,
              STATUS_INVALID_DEVICE_REQUEST);
  }
  EXPECT_EQ(wdm_streams(), 0u);
  EXPECT_TRUE(signalled(config_changed));
  EXPECT_EQ(sys().wdm_render->completed, nullptr);
  EXPECT_EQ(rate_set(1), kOk);
}

// The rebuild after a bus reset lays out the routes afresh; the open render client's staging
// layout comes back with them.
TEST_F(ClassStreamTest, RenderStagingLayoutSurvivesARebuild) {
  render_all_channels();
  const ULONG channels = sys().wdm_render_channels;
  ASSERT_GT(channels, 0u);
  WDM_STREAM render = pcm_stream(true, 48000, &listener, channels, 32);
  ASSERT_EQ(open(audio(), render), STATUS_SUCCESS);
  ASSERT_NE(sys().render_routes[channels - 1].frame_bytes, 0u);
  std::vector<std::pair<ULONG, ULONG>> layout;
  for (ULONG j = 0; j < channels; ++j)
    layout.emplace_back(sys().render_routes[j].offset, sys().render_routes[j].frame_bytes);
  machine.bus_reset();
  settle();
  ASSERT_GE(count("reconfigure"), 1u);
  for (ULONG j = 0; j < channels; ++j) {
    EXPECT_EQ(sys().render_routes[j].offset, layout[j].first) << j;
    EXPECT_EQ(sys().render_routes[j].frame_bytes, layout[j].second) << j;
  }
  EXPECT_EQ(close_stream(audio(), kVESK_KOVA_WDM_STREAM_RENDER), STATUS_SUCCESS);
}

// ---- the rate an open asks for ------------------------------------------------------------------

// One device whose rate caps leave out 32 kHz, in the band of the running 48 kHz.
sim::KovaModel without_32k() {
  sim::KovaModel model = *sim::kova_preset("tamberlo");
  model.layout.clock_caps &= ~(1u << 0);
  return model;
}

class OpenRateTest : public ClassDriverTest, public ::testing::WithParamInterface<uint16_t> {
 protected:
  OpenRateTest() : ClassDriverTest({}, GetParam()) {}
  void SetUp() override {
    machine.add_device(without_32k());
    ClassDriverTest::SetUp();
  }

  class_driver::Listener listener;
};

TEST_P(OpenRateTest, OnlyAnInBandRateInTheCapsIsTakenAndOnlyANewOneRebuilds) {
  ASSERT_EQ(sys().sample_rate_hz, 48000u);
  ASSERT_EQ(sys().rate_caps & 1u, 0u);
  const struct {
    ULONG hz;
    NTSTATUS status;
    uint32_t stored;
    size_t reconfigurations;
  } cases[] = {
      {48000, STATUS_SUCCESS, 2, 0},      {44100, STATUS_SUCCESS, 1, 1},
      {32000, STATUS_UNSUCCESSFUL, 2, 0}, {88200, STATUS_UNSUCCESSFUL, 2, 0},
      {22050, STATUS_UNSUCCESSFUL, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hz);
    class_driver::Listener heard;
    WDM_STREAM info_record{};
    WDM_STREAM_INFO info{};
    info.rate_changed = class_driver::rate_changed;
    info.context = &heard;
    info.render = 1;
    ASSERT_EQ(send(audio(), kova::kIoctlWdmStreamInfoGet, info).status, STATUS_SUCCESS);
    WDM_STREAM stream = pcm_stream(true, c.hz, &listener);
    std::memcpy(&info_record, &stream, sizeof(stream));
    EXPECT_EQ(open(audio(), stream), c.status);
    EXPECT_EQ(stored(kSettingSampleRateIndex), c.stored);
    EXPECT_EQ(wdm_streams(), NT_SUCCESS(c.status) ? 1u : 0u);
    if (!NT_SUCCESS(c.status)) {
      EXPECT_EQ(std::memcmp(&info_record, &stream, sizeof(stream)), 0);
    }
    // The class driver hears a new rate at once, inside the open.
    const std::vector<class_driver::Heard> expected_heard =
        c.reconfigurations ? std::vector<class_driver::Heard>{{"rate", c.hz, DISPATCH_LEVEL}}
                           : std::vector<class_driver::Heard>{};
    EXPECT_EQ(heard.take(), expected_heard);
    settle();
    EXPECT_EQ(count("reconfigure"), c.reconfigurations);
    EXPECT_EQ(sys().rate_index, c.stored);

    // Back to 48 kHz for the next case, unheard.
    info.rate_changed = nullptr;
    ASSERT_EQ(send(audio(), kova::kIoctlWdmStreamInfoGet, info).status, STATUS_SUCCESS);
    close_stream(audio(), kVESK_KOVA_WDM_STREAM_RENDER);
    ASSERT_EQ(rate_set(2), kOk);
    settle();
    services.clear();
  }
}

INSTANTIATE_TEST_SUITE_P(WindowsVersions, OpenRateTest,
                         ::testing::Values(kWindowsXp, kWindowsVista), [](const auto& version) {
                           return version.param == kWindowsXp ? "Xp" : "Vista";
                         });

}  // namespace
}  // namespace orvane::testing
