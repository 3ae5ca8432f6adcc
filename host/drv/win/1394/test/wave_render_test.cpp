// The render data path as a kernel class driver uses it: buffers submitted at PASSIVE_LEVEL,
// split over the talk streams, played by the devices and completed in order; what a submit
// refuses, what a remove takes back, and what a rebuild completes.
#include "wave_client_fixture.h"
#include "wave_kernel_client.h"

namespace orvane::testing {
namespace {

class WaveRenderDevicesTest : public WaveClientTest,
                              public ::testing::WithParamInterface<std::vector<std::string>> {
 protected:
  WaveRenderDevicesTest() : WaveClientTest(GetParam()) {}
};

// A 24-bit sine on every routed channel, played by a kernel client on its own thread that keeps
// three buffers queued: each device channel plays its client channel sample for sample across the
// buffer boundaries and ends in silence; the buffers complete in order, once each, with their
// bytes, at DISPATCH_LEVEL; the position runs ahead of the completions and ends on their sum.
TEST_P(WaveRenderDevicesTest, ASinePlaysSampleForSampleAndCompletesInOrder) {
  const ULONG channels = sys().wdm_render_channels;
  ASSERT_GE(channels, 2u);
  KernelRenderClient player;
  KernelRenderClient::Plan plan;
  plan.channels = channels;
  plan.frames = 441;  // not a multiple of any packet's frames
  plan.buffers = 40;
  plan.fill = [&](size_t n, std::vector<UCHAR>& data) {
    for (ULONG f = 0; f < plan.frames; ++f)
      for (ULONG j = 0; j < channels; ++j) {
        const int32_t v = sine_sample(j, ULONGLONG(n) * plan.frames + f);
        std::memcpy(&data[(size_t(f) * channels + j) * 3], &v, 3);
      }
  };
  ASSERT_EQ(player.start(audio()->pdo, plan), STATUS_SUCCESS);
  for (int step = 0; step < 3000 && !player.finished(); ++step) run_ms(2);
  ASSERT_TRUE(player.finished());
  player.join();
  run_ms(50);  // silence after the last buffer

  EXPECT_EQ(player.info_status, STATUS_SUCCESS);
  EXPECT_EQ(player.sample_rate, sys().sample_rate_hz);
  EXPECT_EQ(player.open_status, STATUS_SUCCESS);
  EXPECT_EQ(player.close_status, STATUS_SUCCESS);
  EXPECT_EQ(player.refused, 0u);
  EXPECT_FALSE(player.stalled);
  const ULONG bytes = player.buffer_bytes();
  const auto heard = player.heard();
  ASSERT_EQ(heard.size(), plan.buffers);
  for (size_t n = 0; n < heard.size(); ++n) {
    EXPECT_EQ(heard[n].tag, KernelRenderClient::tag(n)) << n;
    EXPECT_EQ(heard[n].bytes, bytes) << n;
    EXPECT_EQ(heard[n].irql, DISPATCH_LEVEL) << n;
    // A buffer completes a list after its last sample left: the position passed it already.
    EXPECT_GE(heard[n].position, ULONGLONG(n + 1) * bytes) << n;
  }
  const auto positions = player.positions();
  EXPECT_EQ(positions.bytes, ULONGLONG(plan.buffers) * bytes);
  EXPECT_EQ(positions.below_dispatch, 0u);
  EXPECT_GT(positions.calls, plan.buffers);  // once per list, not once per buffer

  const ULONGLONG total = ULONGLONG(plan.buffers) * plan.frames;
  for (ULONG j = 0; j < channels; ++j) {
    SCOPED_TRACE(::testing::Message() << "channel " << j);
    const std::vector<int32_t> samples = played(j);
    size_t last = samples.size();
    while (last > 0 && samples[last - 1] == 0) --last;
    ASSERT_GT(last, 4000u);
    ASSERT_LT(last, samples.size());
    for (size_t i = 0; i < last; ++i)
      ASSERT_EQ(samples[last - 1 - i], sine_sample(j, total - 1 - i)) << "from the end " << i;
  }
  EXPECT_TRUE(queued().empty());
}

INSTANTIATE_TEST_SUITE_P(OneAndTwoDevices, WaveRenderDevicesTest,
                         ::testing::Values(std::vector<std::string>{"tamberlo"},
                                           std::vector<std::string>{"tamberlo", "quel"}));


// ---- one buffer at a time ----------------------------------------------------------------------

// The render map as a registry route may set it: entry j names (stream, channel).
class WaveRenderMapTest : public WaveClientTest {
 protected:
  void route(ULONG j, ULONG stream, ULONG channel) {
    ConfigDispatchLock lock(sys());
    sys().render_routes[j].stream = stream;
    sys().render_routes[j].channel = channel;
  }
  // A talk stream other than `than`.
  ULONG other_stream(ULONG than) {
    for (ULONG i = 0; i < kStreams && sys().talk()[i] != nullptr; ++i)
      if (i != than) return i;
    ADD_FAILURE() << "one talk stream only";
    return than;
  }
  // Runs until `count` completions came (at most a second).
  void run_until_completions(size_t count) {
    for (int i = 0; i < 500 && completions.size() < count; ++i) run_ms(2);
  }
  // The last sample client channel j played before the silence.
  int32_t last_played(ULONG j) {
    const std::vector<int32_t> samples = played(j);
    for (size_t i = samples.size(); i > 0; --i)
      if (samples[i - 1] != 0) return samples[i - 1];
    return 0;
  }
};

// Each client channel lands on its own device channel in 24 bits, in as many records as streams
// it spans; the buffer completes once with its whole frames in the client's layout.
TEST_F(WaveRenderMapTest, ABufferIsSplitPerStreamAndCompletesWithItsWholeFrames) {
  const ULONG first = sys().render_routes[0].stream;
  const ULONG second = other_stream(first);
  const struct {
    const char* name;
    ULONG container;
    ULONG stream1;  // entry 1's stream (entry 0: the first one, channel 0)
    ULONG channel1;
    uint32_t sample;  // every sample of the buffer, in the container's width
    ULONG bytes;
    size_t records;
    int32_t played;
    ULONG completed;
  } cases[] = {
      {"16-bit, one stream", 16, first, 1, 0x1234, 400, 1, 0x123400, 400},
      {"16-bit, two streams", 16, second, 0, 0x1234, 400, 2, 0x123400, 400},
      {"32-bit", 32, first, 1, 0x12345678, 800, 1, 0x123456, 800},
      {"8-bit stays unsigned", 8, first, 1, 0xC0, 200, 1, 0x400000, 200},
      {"a partial frame", 16, first, 1, 0x1234, 1001, 1, 0x123400, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WDM_STREAM s = open_render(2, c.container);
    route(0, first, 0);
    route(1, c.stream1, c.channel1);
    std::vector<UCHAR> data(c.bytes);
    const ULONG width = c.container / 8;
    for (size_t at = 0; at + width <= data.size(); at += width) std::memcpy(&data[at], &c.sample, width);
    ASSERT_TRUE(submit(s, 0, data));
    const auto records = queued();
    EXPECT_EQ(records.size(), c.records);
    for (const auto& r : records) EXPECT_EQ(r.second, tag_of(0));
    s.run(s.context, TRUE);
    run_until_completions(1);
    run_ms(20);
    s.run(s.context, FALSE);
    const auto heard = completions.take();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], std::make_pair(tag_of(0), c.completed));
    EXPECT_EQ(last_played(0), c.played);
    EXPECT_EQ(last_played(1), c.played);
    EXPECT_TRUE(queued().empty());
  }
}

// A submit that cannot complete queues nothing: no record, no completion, no block left.
TEST_F(WaveRenderMapTest, ARefusedSubmitQueuesNothing) {
  const ULONG first = sys().render_routes[0].stream;
  const ULONG second = other_stream(first);
  const struct {
    const char* name;
    ULONG bytes;
    ULONG stream0, channel0;
    bool reconfiguring;
    uint64_t failing_allocation;  // 0: none
  } cases[] = {
      {"no bytes", 0, first, 0, false, 0},
      {"less than a frame", 3, first, 0, false, 0},
      {"reconfiguring", 400, first, 0, true, 0},
      {"entry 0's stream absent", 400, kStreams - 1, 0, false, 0},
      {"entry 0's stream index out of range", 400, 1000, 0, false, 0},
      {"entry 0's channel past its stream", 400, first, 4000, false, 0},
      {"the second record's allocation fails", 400, first, 0, false, 2},
  };
  const WDM_STREAM s = open_render(2, 16);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    route(0, c.stream0, c.channel0);
    route(1, second, 0);
    std::vector<UCHAR> data(c.bytes, 0x11);
    if (c.reconfiguring) shared_store(sys().reconfiguring, 1);
    if (c.failing_allocation != 0) machine.kernel().pool().fail_nth_allocation(c.failing_allocation);
    EXPECT_FALSE(submit(s, 0, data));
    machine.kernel().pool().clear_faults();
    if (c.reconfiguring) shared_store(sys().reconfiguring, 0);
    EXPECT_TRUE(queued().empty());
  }
  s.run(s.context, TRUE);
  run_ms(20);
  EXPECT_EQ(completions.size(), 0u);
}

// A remove takes back every record of a buffer, sent or not, and no completion follows.
TEST_F(WaveRenderMapTest, ARemoveTakesTheBufferBackWithoutCompletion) {
  const ULONG first = sys().render_routes[0].stream;
  const WDM_STREAM s = open_render(2, 16);
  route(0, first, 0);
  route(1, other_stream(first), 0);
  std::vector<UCHAR> data(4 * 48, 0x22);  // 48 frames: sent within one list
  for (size_t n = 0; n < 3; ++n) ASSERT_TRUE(submit(s, n, data));
  ASSERT_EQ(queued().size(), 6u);

  // Pending.
  EXPECT_EQ(s.remove(s.context, tag_of(1)), tag_of(1));
  EXPECT_EQ(s.remove(s.context, tag_of(1)), nullptr);
  EXPECT_EQ(s.remove(s.context, nullptr), tag_of(0));
  EXPECT_EQ(s.remove(s.context, tag_of(77)), nullptr);
  {
    ConfigDispatchLock lock(sys());
    shared_store(sys().reconfiguring, 1);
    EXPECT_EQ(s.remove(s.context, tag_of(2)), nullptr);
    EXPECT_EQ(s.remove(s.context, nullptr), nullptr);
    shared_store(sys().reconfiguring, 0);
  }
  ASSERT_EQ(queued().size(), 2u);

  // Sent, not completed: the reporting record waits on its stream's done list.
  s.run(s.context, TRUE);
  auto reporting_sent = [&] {
    StagingList& done = sys().talk()[first]->pcm_done;
    return shared_load(done.count) != 0;
  };
  for (int i = 0; i < 4000 && !reporting_sent() && completions.size() == 0; ++i)
    machine.run_for(std::chrono::microseconds(125));
  ASSERT_TRUE(reporting_sent());
  ASSERT_EQ(completions.size(), 0u);
  EXPECT_EQ(s.remove(s.context, nullptr), tag_of(2));
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(s.remove(s.context, nullptr), nullptr);
  run_ms(20);
  EXPECT_EQ(completions.size(), 0u);
}

// A rebuild completes every queued buffer once with 0 bytes, in order; the client stays open and
// its channels land on their device channels again.
TEST_F(WaveRenderMapTest, ARebuildCompletesQueuedBuffersOnceAndPlayingGoesOn) {
  const ULONG channels = sys().wdm_render_channels;
  const WDM_STREAM s = open_render(channels, 32);
  std::vector<UCHAR> data(size_t(channels) * 4 * 480);
  for (size_t f = 0; f < 480; ++f)
    for (ULONG j = 0; j < channels; ++j) {
      const int32_t v = int32_t(j + 1) << 16;
      std::memcpy(&data[(f * channels + j) * 4], &v, 4);
    }
  for (size_t n = 0; n < 3; ++n) ASSERT_TRUE(submit(s, n, data));
  machine.bus_reset();
  settle();
  ASSERT_GE(count("reconfigure"), 1u);
  const auto heard = completions.take();
  ASSERT_EQ(heard.size(), 3u);
  for (size_t n = 0; n < 3; ++n) EXPECT_EQ(heard[n], std::make_pair(tag_of(n), ULONG(0)));
  EXPECT_TRUE(queued().empty());

  auto talk_sends = [&] {
    return shared_load(sys().transmit_started) != 0 &&
           machine.now() >= int64_t(shared_load(sys().talk_sends_at));
  };
  for (int i = 0; i < 100 && !talk_sends(); ++i) run_ms(100);
  ASSERT_TRUE(talk_sends());
  s.run(s.context, TRUE);
  ASSERT_TRUE(submit(s, 3, data));
  run_until_completions(1);
  run_ms(20);
  EXPECT_EQ(completions.take().size(), 1u);
  for (ULONG j = 0; j < channels; ++j) EXPECT_EQ(last_played(j), int32_t(j + 1) << 8) << j;
}

}  // namespace
}  // namespace orvane::testing
