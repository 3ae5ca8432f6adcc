// A kernel class driver's wave client on the simulated machine: the talk side running, every
// render channel routed, callbacks that log (tag, bytes, IRQL), and the "Wdm " pool count checked
// back at its baseline when the test ends.
#pragma once

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "IsochStream.h"
#include "IsochStreams.h"
#include "SharedWord.h"
#include "Staging.h"
#include "WaveEntryPoints.h"
#include "class_driver_fixture.h"
#include "kernel/emu/Pool.h"
#include "sim/KovaIsoch.h"

namespace orvane::testing {


// A render client's completions: (tag, bytes) in the order they came, and the IRQLs they came at.
struct Completions {
  std::mutex lock;
  std::vector<std::pair<PVOID, ULONG>> heard;
  std::vector<KIRQL> irqls;
  std::atomic<ULONGLONG> position{0};  // the bytes the position callback reported
  std::vector<std::pair<PVOID, ULONG>> take() {
    std::lock_guard guard(lock);
    return std::exchange(heard, {});
  }
  size_t size() {
    std::lock_guard guard(lock);
    return heard.size();
  }
};

inline void KOVA_CLASS_CALL on_completed(PVOID context, PVOID tag, ULONG bytes) {
  auto& c = *static_cast<Completions*>(context);
  std::lock_guard guard(c.lock);
  c.heard.emplace_back(tag, bytes);
  c.irqls.push_back(KeGetCurrentIrql());
}

inline void KOVA_CLASS_CALL on_position(PVOID context, ULONG bytes) {
  static_cast<Completions*>(context)->position += bytes;
}

inline PVOID tag_of(size_t n) {
  return reinterpret_cast<PVOID>(uintptr_t(0x1000 + n));
}

// Client channel j, frame n: a sine shared by every channel, the channel in the low byte (never 0,
// so silence is told apart), 24 bits signed.
inline int32_t sine_sample(ULONG j, ULONGLONG n) {
  const double phase = 2.0 * 3.14159265358979 * double(n % 97) / 97.0;
  return int32_t(std::lround(0x3FFF * std::sin(phase))) * 256 + int32_t(j + 1);
}

class WaveClientTest : public ClassDriverTest {
 protected:
  explicit WaveClientTest(std::vector<std::string> models = {"tamberlo", "quel"})
      : ClassDriverTest(std::move(models)) {}

  void SetUp() override {
    ClassDriverTest::SetUp();
    if (HasFatalFailure()) return;
    wdm_baseline_ = wdm_blocks();
    // Every routed channel, on both sides.
    for (uint32_t output : {1u, 0u}) {
      SPEAKER_CONFIG config{0, output};
      ASSERT_TRUE(request(control_handle, kova::kIoctlBusSpeakerConfigSet, config).ok);
    }
    settle();
    auto talk_sends = [&] {
      return shared_load(sys().transmit_started) != 0 &&
             machine.now() >= int64_t(shared_load(sys().talk_sends_at));
    };
    for (int i = 0; i < 100 && !talk_sends(); ++i) run_ms(100);
    ASSERT_TRUE(talk_sends());
    run_ms(20);
    settle();
    services.clear();
  }
  void TearDown() override {
    if (opened_) {
      EXPECT_EQ(close_stream(audio(), kVESK_KOVA_WDM_STREAM_RENDER), STATUS_SUCCESS);
    }
    if (capture_opened_) {
      EXPECT_EQ(close_stream(audio(), kVESK_KOVA_WDM_STREAM_CAPTURE), STATUS_SUCCESS);
    }
    EXPECT_EQ(wdm_blocks(), wdm_baseline_);
    ClassDriverTest::TearDown();
  }

  size_t wdm_blocks() {
    const auto usage = machine.kernel().pool().usage_by_tag();
    const auto found = usage.find("Wdm ");
    return found == usage.end() ? 0 : found->second.blocks;
  }

  // Opens the render stream with `channels` channels of `container` bits.
  WDM_STREAM open_render(ULONG channels, ULONG container) {
    WDM_STREAM s = pcm_stream(true, sys().sample_rate_hz, nullptr, channels, container);
    s.completed = on_completed;
    s.position = on_position;
    s.context = &completions;
    EXPECT_EQ(open(audio(), s), STATUS_SUCCESS);
    opened_ = true;
    return s;
  }
  // Opens the capture stream with `channels` channels of `container` bits.
  WDM_STREAM open_capture(ULONG channels, ULONG container) {
    WDM_STREAM s = pcm_stream(false, sys().sample_rate_hz, nullptr, channels, container);
    s.completed = on_completed;
    s.position = on_position;
    s.context = &completions;
    EXPECT_EQ(open(audio(), s), STATUS_SUCCESS);
    capture_opened_ = true;
    return s;
  }
  BOOLEAN submit(const WDM_STREAM& s, size_t n, std::vector<UCHAR>& data) {
    return s.submit(s.context, tag_of(n), data.data(), ULONG(data.size()));
  }

  // Records on the pending and done PCM lists of every talk stream: (stream index, tag).
  std::vector<std::pair<ULONG, PVOID>> queued() {
    std::vector<std::pair<ULONG, PVOID>> found;
    for (ULONG i = 0; i < kStreams && sys().talk()[i] != nullptr; ++i)
      for (StagingList* list : {&sys().talk()[i]->pcm_pending, &sys().talk()[i]->pcm_done}) {
        KIRQL irql;
        KeAcquireSpinLock(&list->lock, &irql);
        for (LIST_ENTRY* e = list->records.Flink; e != &list->records; e = e->Flink)
          found.emplace_back(i, CONTAINING_RECORD(e, STAGING_RECORD, link)->tag);
        KeReleaseSpinLock(&list->lock, irql);
      }
    return found;
  }

  // The device samples client channel j plays on (the latest the device kept, oldest first).
  std::vector<int32_t> played(ULONG j) {
    const ROUTE_ENTRY& route = sys().render_routes[j];
    const IsochStream* s = isoch_stream_at(sys(), route.stream, kStreamTalk);
    EXPECT_NE(s, nullptr);
    if (s == nullptr) return {};
    return device_in(s->slot).isoch().received_samples(s->entry, route.channel);
  }

  Completions completions;

 private:
  size_t wdm_baseline_ = 0;
  bool opened_ = false;
  bool capture_opened_ = false;
};

}  // namespace orvane::testing
