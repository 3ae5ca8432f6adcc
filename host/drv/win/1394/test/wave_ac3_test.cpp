// The AC-3 data path: the MIDI driver's AC-3 client spreads its channels over the AC-3 routes
// (client channel i feeds route i; a mono client feeds both), each buffer completes once with
// its length, a remove frees every queued buffer, with no route the data is dropped, and a
// rebuild counts the buffers it takes away as played.
#include "wave_client_fixture.h"

namespace orvane::testing {
namespace {

class WaveAc3Test : public WaveClientTest {
 protected:
  void TearDown() override {
    if (ac3_opened_) {
      EXPECT_EQ(close_stream(ac3_node(), kVESK_KOVA_WDM_STREAM_AC3), STATUS_SUCCESS);
    }
    WaveClientTest::TearDown();
  }
  CHILD_EXTENSION* ac3_node() { return midi(sys().ac3_slot, false); }
  WDM_STREAM open_ac3(ULONG channels) {
    WDM_STREAM s = ac3_stream(sys().sample_rate_hz, true, nullptr);
    s.channels = channels;
    s.completed = on_completed;
    s.position = on_position;
    s.context = &completions;
    EXPECT_EQ(open(ac3_node(), s), STATUS_SUCCESS);
    ac3_opened_ = true;
    return s;
  }
  size_t ac3_queued() {
    size_t n = 0;
    for (ULONG i = 0; i < kStreams && sys().talk()[i] != nullptr; ++i)
      n += size_t(shared_load(sys().talk()[i]->ac3_pending.count)) +
           size_t(shared_load(sys().talk()[i]->ac3_done.count));
    return n;
  }
  // What AC-3 route r's device channel played, the latest frames, oldest first.
  std::vector<int32_t> route_played(ULONG r) {
    const ROUTE_ENTRY& route = sys().ac3_routes[r];
    const IsochStream* s = isoch_stream_at(sys(), route.stream, kStreamTalk);
    EXPECT_NE(s, nullptr);
    if (s == nullptr) return {};
    return device_in(s->slot).isoch().received_samples(s->entry, route.channel);
  }

 private:
  bool ac3_opened_ = false;
};

// 16-bit words on each route's channel, every frame once (no double speed), << 8 on the wire;
// the position ends on the bytes the buffers held.
TEST_F(WaveAc3Test, EachClientChannelFeedsItsRouteAtItsOwnSpeed) {
  ASSERT_LT(sys().ac3_slot, kDevices);
  constexpr ULONG kFrames = 480;
  constexpr size_t kBuffers = 6;
  for (ULONG channels : {2u, 1u}) {
    SCOPED_TRACE(::testing::Message() << channels << " channels");
    const WDM_STREAM s = open_ac3(channels);
    auto word = [](ULONG c, ULONG n) { return uint16_t(0x1000 * (c + 1) + n % 0x1000); };
    for (size_t b = 0; b < kBuffers; ++b) {
      std::vector<UCHAR> data(size_t(kFrames) * channels * 2);
      for (ULONG f = 0; f < kFrames; ++f)
        for (ULONG c = 0; c < channels; ++c) {
          const uint16_t w = word(c, ULONG(b * kFrames + f));
          std::memcpy(&data[(size_t(f) * channels + c) * 2], &w, 2);
        }
      ASSERT_TRUE(s.submit(s.context, tag_of(b), data.data(), ULONG(data.size())));
    }
    s.run(s.context, TRUE);
    for (int i = 0; i < 500 && completions.size() < kBuffers; ++i) run_ms(2);
    run_ms(20);
    s.run(s.context, FALSE);
    const auto heard = completions.take();
    ASSERT_EQ(heard.size(), kBuffers);
    for (size_t b = 0; b < kBuffers; ++b)
      EXPECT_EQ(heard[b], std::make_pair(tag_of(b), ULONG(kFrames * channels * 2))) << b;
    // The position moves in the client's bytes, however many routes a channel feeds.
    EXPECT_EQ(completions.position.exchange(0), ULONGLONG(kBuffers) * kFrames * channels * 2);
    EXPECT_EQ(ac3_queued(), 0u);
    const ULONGLONG total = kBuffers * kFrames;
    for (ULONG r = 0; r < 2; ++r) {
      SCOPED_TRACE(::testing::Message() << "route " << r);
      const std::vector<int32_t> samples = route_played(r);
      size_t last = samples.size();
      while (last > 0 && samples[last - 1] == 0) --last;
      ASSERT_GT(last, 1000u);
      for (size_t i = 0; i < 1000; ++i)
        ASSERT_EQ(samples[last - 1 - i], int32_t(word(r % channels, ULONG(total - 1 - i))) << 8)
            << "from the end " << i;
    }
    EXPECT_EQ(close_stream(ac3_node(), kVESK_KOVA_WDM_STREAM_AC3), STATUS_SUCCESS);
  }
}

// A remove takes back every queued AC-3 buffer without a completion; with no AC-3 route a submit
// succeeds and keeps nothing.
TEST_F(WaveAc3Test, ARemoveFreesEveryBufferAndNoRouteKeepsNothing) {
  const WDM_STREAM s = open_ac3(2);
  std::vector<UCHAR> data(4 * 480, 0x33);
  for (size_t b = 0; b < 3; ++b) ASSERT_TRUE(s.submit(s.context, tag_of(b), data.data(), 1920));
  EXPECT_GT(ac3_queued(), 0u);
  EXPECT_EQ(s.remove(s.context, tag_of(1)), nullptr);
  EXPECT_EQ(ac3_queued(), 0u);

  const ROUTE_ENTRY saved = sys().ac3_routes[0];
  {
    ConfigDispatchLock lock(sys());
    sys().ac3_routes[0].stream = kStreams - 1;  // no stream there
  }
  EXPECT_TRUE(s.submit(s.context, tag_of(3), data.data(), 1920));
  EXPECT_EQ(ac3_queued(), 0u);
  {
    ConfigDispatchLock lock(sys());
    sys().ac3_routes[0] = saved;
  }
  s.run(s.context, TRUE);
  run_ms(20);
  EXPECT_EQ(completions.size(), 0u);
}

// The client waits for its position to move before it sends more: buffers a rebuild takes away
// complete once with their length, in order, and the position moves by exactly their bytes.
TEST_F(WaveAc3Test, ARebuildCountsTheQueuedBuffersAsPlayed) {
  const WDM_STREAM s = open_ac3(2);
  std::vector<UCHAR> data(4 * 480, 0x33);
  for (size_t b = 0; b < 3; ++b) ASSERT_TRUE(s.submit(s.context, tag_of(b), data.data(), 1920));
  ASSERT_GT(ac3_queued(), 0u);
  completions.position = 0;
  machine.bus_reset();
  settle();
  ASSERT_GE(count("reconfigure"), 1u);
  const auto heard = completions.take();
  ASSERT_EQ(heard.size(), 3u);
  for (size_t b = 0; b < 3; ++b) EXPECT_EQ(heard[b], std::make_pair(tag_of(b), ULONG(1920)));
  EXPECT_EQ(completions.position.load(), 3u * 1920);
  EXPECT_EQ(ac3_queued(), 0u);
}

}  // namespace
}  // namespace orvane::testing
