// The capture data path as a kernel class driver uses it: empty buffers submitted at
// PASSIVE_LEVEL, filled by every listen stream the channel map names, merged whole and completed
// in order; a remove racing the merge hands each buffer back exactly once.
#include <map>
#include <atomic>

#include "wave_client_fixture.h"

namespace orvane::testing {
namespace {

constexpr ULONG kFrames = 480;

class WaveCaptureTest : public WaveClientTest {
 protected:
  // Keeps three buffers of 24-bit frames queued until `count` completed; their memory by tag.
  void capture(const WDM_STREAM& s, ULONG channels, size_t count) {
    size_t submitted = 0;
    auto submit_next = [&] {
      auto& memory = buffers[tag_of(submitted)];
      memory.assign(size_t(kFrames) * channels * 3, 0xEE);
      ASSERT_TRUE(s.submit(s.context, tag_of(submitted), memory.data(), ULONG(memory.size())));
      ++submitted;
    };
    for (int i = 0; i < 3; ++i) submit_next();
    s.run(s.context, TRUE);
    for (int step = 0; step < 2000 && completions.size() < count; ++step) {
      run_ms(2);
      while (submitted < count && submitted < completions.size() + 3) submit_next();
    }
    s.run(s.context, FALSE);
  }
  // The 24-bit sample of channel j, frame f of a buffer.
  static int32_t sample(const std::vector<UCHAR>& memory, ULONG channels, ULONG j, ULONG f) {
    int32_t v = 0;
    std::memcpy(&v, &memory[(size_t(f) * channels + j) * 3], 3);
    return v << 8 >> 8;
  }
  // The device (slot) client channel j records from.
  ULONG slot_of(ULONG j) {
    const IsochStream* s = isoch_stream_at(sys(), sys().capture_routes[j].stream, kStreamListen);
    return s == nullptr ? kDevices : s->slot;
  }

  std::map<PVOID, std::vector<UCHAR>> buffers;
};

// The second device's TX entries send every frame this many cycles late.
class WaveCaptureHeldTest : public WaveCaptureTest,
                            public ::testing::WithParamInterface<uint32_t> {
 protected:
  void SetUp() override {
    for (uint32_t e = 0; e < 4; ++e) machine.devices().back()->isoch().hold_data(e, GetParam());
    WaveCaptureTest::SetUp();
  }
};

// Every buffer completes in order with its bytes and holds, channel by channel, the device's
// pattern (its channel, then frames counting on without a gap across the buffers); channels of
// different devices keep one offset for good, however late one device sends.
TEST_P(WaveCaptureHeldTest, BuffersCompleteWholeInOrderWithTheDevicesPattern) {
  const ULONG channels = sys().wdm_capture_channels;
  ASSERT_GE(channels, 2u);
  const WDM_STREAM s = open_capture(channels, 24);
  constexpr size_t kBuffers = 12;
  capture(s, channels, kBuffers);
  const auto heard = completions.take();
  ASSERT_GE(heard.size(), kBuffers);
  std::vector<int32_t> next(channels, -1);  // each channel's next frame number
  std::map<ULONG, int32_t> offsets;         // per device: frame number less channel 0's
  for (size_t n = 0; n < kBuffers; ++n) {
    SCOPED_TRACE(::testing::Message() << "buffer " << n);
    ASSERT_EQ(heard[n], std::make_pair(tag_of(n), ULONG(kFrames * channels * 3)));
    const std::vector<UCHAR>& memory = buffers[tag_of(n)];
    for (ULONG j = 0; j < channels; ++j) {
      const ULONG channel = sys().capture_routes[j].channel;
      for (ULONG f = 0; f < kFrames; ++f) {
        const int32_t v = sample(memory, channels, j, f);
        ASSERT_EQ(v >> 16, int32_t(channel)) << "channel " << j << " frame " << f;
        if (next[j] >= 0) {
          ASSERT_EQ(v & 0xFFFF, next[j]) << "channel " << j << " frame " << f;
        }
        next[j] = ((v & 0xFFFF) + 1) & 0xFFFF;
      }
      const int32_t offset = (next[j] - next[0]) & 0xFFFF;
      const auto [at, fresh] = offsets.emplace(slot_of(j), offset);
      if (!fresh) {
        EXPECT_EQ(at->second, offset) << "channel " << j;
      }
    }
  }
  // The position counts what went into the buffers: all the completed ones, and at most the
  // three still queued when the capture stopped.
  ULONGLONG completed = 0;
  for (const auto& [tag, bytes] : heard) completed += bytes;
  EXPECT_GE(completions.position.load(), completed);
  EXPECT_LE(completions.position.load(), completed + 3ull * kFrames * channels * 3);
  // The late device's frames trail the other's by the cycles it holds them.
  ASSERT_EQ(offsets.size(), 2u);
  ULONG held = kDevices;
  for (ULONG slot = 0; slot < kDevices; ++slot)
    if (sys().devices[slot].guid64 == machine.devices().back()->guid()) held = slot;
  ASSERT_EQ(offsets.count(held), 1u);
  int32_t trail = 0;
  for (const auto& [slot, offset] : offsets) trail += slot == held ? -offset : offset;
  EXPECT_EQ(trail & 0xFFFF, int32_t(GetParam() * sys().sample_rate_hz / 8000) & 0xFFFF);
}

INSTANTIATE_TEST_SUITE_P(HeldCycles, WaveCaptureHeldTest, ::testing::Values(0u, 3u, 40u));

// A remove racing the merge: every buffer comes back exactly once, by completion or by remove.
TEST_F(WaveCaptureTest, ARemoveRacingTheMergeReturnsEachBufferOnce) {
  const ULONG channels = sys().wdm_capture_channels;
  const WDM_STREAM s = open_capture(channels, 24);
  constexpr size_t kBuffers = 30;
  for (size_t n = 0; n < kBuffers; ++n) {
    auto& memory = buffers[tag_of(n)];
    memory.assign(size_t(kFrames / 4) * channels * 3, 0);
    ASSERT_TRUE(s.submit(s.context, tag_of(n), memory.data(), ULONG(memory.size())));
  }
  s.run(s.context, TRUE);
  // A platform thread removes the oldest buffer every 2.5 ms, at DISPATCH_LEVEL as a cancel
  // routine may, while the receive engine fills and the work item merges.
  struct Remover {
    const WDM_STREAM* stream;
    std::mutex lock;
    std::vector<PVOID> removed;
    std::atomic<bool> stop{false};
  } remover{&s, {}, {}, {}};
  HANDLE thread;
  ASSERT_EQ(PsCreateSystemThread(
                &thread, 0x1F03FF, nullptr, nullptr, nullptr,
                [](PVOID p) {
                  auto& r = *static_cast<Remover*>(p);
                  while (!r.stop.load()) {
                    KIRQL irql;
                    KeRaiseIrql(DISPATCH_LEVEL, &irql);
                    PVOID tag = r.stream->remove(r.stream->context, nullptr);
                    KeLowerIrql(irql);
                    if (tag != nullptr) {
                      std::lock_guard guard(r.lock);
                      r.removed.push_back(tag);
                    }
                    LARGE_INTEGER pause;
                    pause.QuadPart = -25000;  // one buffer's time
                    KeDelayExecutionThread(KernelMode, FALSE, &pause);
                  }
                },
                &remover),
            STATUS_SUCCESS);
  auto returned = [&] {
    std::lock_guard guard(remover.lock);
    return remover.removed.size() + completions.size();
  };
  for (int i = 0; i < 500 && returned() < kBuffers; ++i) run_ms(2);
  remover.stop = true;
  PVOID object;
  ObReferenceObjectByHandle(thread, SYNCHRONIZE, PsThreadType, KernelMode, &object, nullptr);
  KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(object);
  ZwClose(thread);
  const std::vector<PVOID> removed = remover.removed;
  s.run(s.context, FALSE);
  std::map<PVOID, int> back;
  for (PVOID tag : removed) ++back[tag];
  for (const auto& [tag, bytes] : completions.take()) ++back[tag];
  EXPECT_EQ(back.size(), kBuffers);
  EXPECT_GT(removed.size(), 0u);
  EXPECT_LT(removed.size(), kBuffers);
  for (const auto& [tag, times] : back) EXPECT_EQ(times, 1) << tag;
}


// Render and capture buffers queued while both play, then one device unplugged and the other's
// streams rebuilt: every buffer comes back exactly once, and once the device is back no block is
// left over (the fixture checks the "Wdm " pool at its baseline).
TEST_F(WaveCaptureTest, AnUnplugMidStreamReturnsEveryBufferOnceAndLeaksNothing) {
  const ULONG in = sys().wdm_capture_channels;
  const ULONG out = sys().wdm_render_channels;
  const WDM_STREAM capture_stream = open_capture(in, 24);
  const WDM_STREAM render_stream = open_render(out, 24);
  std::vector<UCHAR> played(size_t(kFrames) * out * 3, 0x44);
  for (size_t n = 0; n < 3; ++n)
    ASSERT_TRUE(render_stream.submit(render_stream.context, tag_of(n), played.data(),
                                     ULONG(played.size())));
  for (size_t n = 3; n < 5; ++n) {
    auto& memory = buffers[tag_of(n)];
    memory.assign(size_t(kFrames) * in * 3, 0);
    ASSERT_TRUE(capture_stream.submit(capture_stream.context, tag_of(n), memory.data(),
                                      ULONG(memory.size())));
  }
  render_stream.run(render_stream.context, TRUE);
  capture_stream.run(capture_stream.context, TRUE);
  run_ms(3);
  sim::KovaDevice& leaving = *machine.devices().back();
  machine.unplug(leaving);
  settle();
  run_ms(50);
  settle();
  std::map<PVOID, int> back;
  for (const auto& [tag, bytes] : completions.take()) ++back[tag];
  EXPECT_EQ(back.size(), 5u);
  for (const auto& [tag, times] : back) EXPECT_EQ(times, 1) << tag;
  render_stream.run(render_stream.context, FALSE);
  capture_stream.run(capture_stream.context, FALSE);
  // Back in, the device's streams and nodes take what they took before.
  ASSERT_TRUE(machine.replug(leaving));
  settle();
  run_ms(100);
  settle();
}


// The completion callback runs at PASSIVE_LEVEL and may queue the next buffer from inside it.
TEST_F(WaveCaptureTest, ACompletionCallbackSubmitsTheNextBuffer) {
  const ULONG channels = sys().wdm_capture_channels;
  struct Chain {
    WDM_STREAM stream;
    std::vector<std::vector<UCHAR>> memory;
    std::vector<PVOID> completed;
    std::vector<KIRQL> irqls;
    size_t submitted = 0;
    bool refused = false;
  } chain;
  chain.stream = pcm_stream(false, sys().sample_rate_hz, nullptr, channels, 24);
  chain.stream.context = &chain;
  chain.stream.position = on_position;
  chain.stream.completed = [](PVOID context, PVOID tag, ULONG) {
    auto& c = *static_cast<Chain*>(context);
    c.completed.push_back(tag);
    c.irqls.push_back(KeGetCurrentIrql());
    if (c.submitted == c.memory.size()) return;
    std::vector<UCHAR>& next = c.memory[c.submitted];
    if (!c.stream.submit(c.stream.context, tag_of(c.submitted), next.data(), ULONG(next.size())))
      c.refused = true;
    ++c.submitted;
  };
  chain.memory.assign(6, std::vector<UCHAR>(size_t(kFrames) * channels * 3));
  ASSERT_EQ(open(audio(), chain.stream), STATUS_SUCCESS);
  ASSERT_TRUE(chain.stream.submit(chain.stream.context, tag_of(0), chain.memory[0].data(),
                                  ULONG(chain.memory[0].size())));
  chain.submitted = 1;
  chain.stream.run(chain.stream.context, TRUE);
  for (int i = 0; i < 500 && chain.completed.size() < chain.memory.size(); ++i) run_ms(2);
  chain.stream.run(chain.stream.context, FALSE);
  EXPECT_EQ(close_stream(audio(), kVESK_KOVA_WDM_STREAM_CAPTURE), STATUS_SUCCESS);
  EXPECT_FALSE(chain.refused);
  ASSERT_EQ(chain.completed.size(), chain.memory.size());
  for (size_t n = 0; n < chain.completed.size(); ++n) {
    EXPECT_EQ(chain.completed[n], tag_of(n));
    EXPECT_EQ(chain.irqls[n], PASSIVE_LEVEL);
  }
}


// A stalled device's watchdog rebuilds the streams: every queued render and capture buffer
// completes once with 0 bytes, and the render client, still open, plays on the right channels.
TEST_F(WaveCaptureTest, AWatchdogRestartCompletesQueuedBuffersOnceWithNoBytes) {
  const ULONG in = sys().wdm_capture_channels;
  const ULONG out = sys().wdm_render_channels;
  const WDM_STREAM capture_stream = open_capture(in, 24);
  const WDM_STREAM render_stream = open_render(out, 32);
  std::vector<UCHAR> played(size_t(kFrames) * out * 4);
  for (size_t f = 0; f < kFrames; ++f)
    for (ULONG j = 0; j < out; ++j) {
      const int32_t v = int32_t(j + 1) << 16;
      std::memcpy(&played[(f * out + j) * 4], &v, 4);
    }
  for (size_t n = 0; n < 3; ++n)
    ASSERT_TRUE(render_stream.submit(render_stream.context, tag_of(n), played.data(),
                                     ULONG(played.size())));
  for (size_t n = 3; n < 5; ++n) {
    auto& memory = buffers[tag_of(n)];
    memory.assign(size_t(kFrames) * in * 3, 0);
    ASSERT_TRUE(capture_stream.submit(capture_stream.context, tag_of(n), memory.data(),
                                      ULONG(memory.size())));
  }
  const LONG restarts = sys().restarts_run;
  machine.devices().front()->isoch().stop_transmitting(8000 * 6 / 10);
  run_ms(1500);
  settle();
  run_ms(3000);
  settle();
  EXPECT_EQ(sys().restarts_run - restarts, 1);
  std::map<PVOID, std::vector<ULONG>> back;
  for (const auto& [tag, bytes] : completions.take()) back[tag].push_back(bytes);
  EXPECT_EQ(back.size(), 5u);
  for (const auto& [tag, bytes] : back) EXPECT_EQ(bytes, std::vector<ULONG>{0}) << tag;

  auto talk_sends = [&] {
    return shared_load(sys().transmit_started) != 0 &&
           machine.now() >= int64_t(shared_load(sys().talk_sends_at));
  };
  for (int i = 0; i < 100 && !talk_sends(); ++i) run_ms(100);
  ASSERT_TRUE(talk_sends());
  render_stream.run(render_stream.context, TRUE);
  ASSERT_TRUE(render_stream.submit(render_stream.context, tag_of(5), played.data(),
                                   ULONG(played.size())));
  for (int i = 0; i < 500 && completions.size() == 0; ++i) run_ms(2);
  run_ms(20);
  render_stream.run(render_stream.context, FALSE);
  EXPECT_EQ(completions.take().size(), 1u);
  for (ULONG j = 0; j < out; ++j) {
    const ROUTE_ENTRY& route = sys().render_routes[j];
    const IsochStream* s = isoch_stream_at(sys(), route.stream, kStreamTalk);
    ASSERT_NE(s, nullptr);
    const std::vector<int32_t> samples =
        device_in(s->slot).isoch().received_samples(s->entry, route.channel);
    int32_t last = 0;
    for (size_t i = samples.size(); i > 0 && last == 0; --i) last = samples[i - 1];
    EXPECT_EQ(last, int32_t(j + 1) << 8) << j;
  }
}

}  // namespace
}  // namespace orvane::testing
