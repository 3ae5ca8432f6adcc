// An application on the simulated machine plays a sine through the audio filter and records it
// back: it finds the filter through SetupAPI, opens the render and capture pins with Win32 calls
// only, runs both with four 10 ms buffers in flight each way, and the device loops what it
// receives back to what it sends. What comes back is the sine that went out, sample for sample.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "audio_machine_fixture.h"
#include "ksapp/ksapp.h"
#include "sim/KovaIsoch.h"

namespace orvane::audio_test {
namespace {

constexpr ULONG kRenderPin = 0;
constexpr ULONG kCapturePin = 2;
constexpr size_t kInFlight = 4;
constexpr ULONG kChannels = 2;

std::vector<uint8_t> stereo_format(ULONG hz) {
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
  f.DataFormat.FormatSize = sizeof f;
  f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  const USHORT align = USHORT(4 * kChannels);
  f.WaveFormatExt.Format = {WAVE_FORMAT_EXTENSIBLE, USHORT(kChannels), hz, hz * align, align, 32,
                            22};
  f.WaveFormatExt.wValidBitsPerSample = 24;
  f.WaveFormatExt.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
  f.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  const auto* b = reinterpret_cast<const uint8_t*>(&f);
  return {b, b + sizeof f};
}

// Channel c, frame n of the tone as a 24-bit sample: 997 Hz (no whole number of frames to a
// period, so no lost or repeated run of frames can hide) at half scale, the channels a quarter
// turn apart, and frame 0 not silent so the first frame back is plain to see.
int32_t tone(ULONG c, size_t n, ULONG hz) {
  const double phase =
      2 * std::numbers::pi * 997.0 * double(n) / hz + 0.4 + c * std::numbers::pi / 2;
  return int32_t(std::lround(0.5 * 8388607.0 * std::sin(phase)));
}

class AudioUserToneTest : public AudioEndToEndTest,
                          public ::testing::WithParamInterface<uint16_t> {
 protected:
  AudioUserToneTest() : AudioEndToEndTest({"tamberlo"}, GetParam()) {}
  // The devices loop back from the start: nothing of their own pattern is in the capture path.
  void SetUp() override {
    for (const auto& device : machine.devices()) {
      sim::KovaIsochOptions o = device->isoch().options();
      o.loopback = true;
      device->isoch().set_options(o);
    }
    AudioEndToEndTest::SetUp();
  }
};

TEST_P(AudioUserToneTest, TheSineThatGoesOutComesBackSampleForSample) {
  const ULONG hz = snapshot_bus(machine.kernel().io().find_driver(kova::kServiceName)).rate_hz;
  ASSERT_GT(hz, 0u);
  const ULONG frames = hz / 100;
  const ULONG bytes = frames * kChannels * 4;
  std::vector<std::vector<int32_t>> sent(kChannels), back(kChannels);
  {
    kern::ProcessScope acting(user);
    auto filter = ksapp::Filter::find(KSCATEGORY_AUDIO, "");
    ASSERT_NE(filter, nullptr);
    DWORD error = 0;
    auto render = ksapp::Pin::open(*filter, kRenderPin, stereo_format(hz), kInFlight, &error);
    ASSERT_NE(render, nullptr) << error;
    auto capture = ksapp::Pin::open(*filter, kCapturePin, stereo_format(hz), kInFlight, &error);
    ASSERT_NE(capture, nullptr) << error;
    ASSERT_EQ(capture->set_state(KSSTATE_RUN), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(render->set_state(KSSTATE_RUN), DWORD(ERROR_SUCCESS));
    while (capture->in_flight() < kInFlight) capture->read(bytes);

    size_t writes_done = 0, frame = 0;
    auto wrote = [&](const std::optional<ksapp::Completion>& c) {
      if (!c) return;
      EXPECT_EQ(c->error, DWORD(ERROR_SUCCESS));
      EXPECT_EQ(c->data_used, bytes);
      ++writes_done;
    };
    auto read = [&](const std::optional<ksapp::Completion>& c) {
      if (!c) return;
      ASSERT_EQ(c->error, DWORD(ERROR_SUCCESS));
      ASSERT_EQ(c->data_used, bytes);
      for (size_t i = 0; i * 4 < c->data.size(); ++i) {
        int32_t s = 0;
        std::memcpy(&s, &c->data[i * 4], 4);
        back[i % kChannels].push_back(s >> 8);
      }
    };
    // Reads are collected as they come back and kept four deep.
    auto keep_reading = [&] {
      while (auto done = capture->take_done()) read(done);
      while (capture->in_flight() < kInFlight) read(capture->read(bytes));
    };
    // One second of the tone, then silence as a player goes on with (the stream keeps running
    // after the tone: what comes back of it is not an underrun's).
    constexpr size_t kToneBuffers = 100;
    constexpr size_t kBuffers = kToneBuffers + 10;
    for (size_t b = 0; b < kBuffers; ++b) {
      std::vector<uint8_t> data(bytes);
      for (ULONG f = 0; f < frames && b < kToneBuffers; ++f, ++frame)
        for (ULONG c = 0; c < kChannels; ++c) {
          sent[c].push_back(tone(c, frame, hz));
          const int32_t s = sent[c].back() * 256;
          std::memcpy(&data[(f * kChannels + c) * 4], &s, 4);
        }
      // Neither side waits on the other: the writes' turn comes when one is back.
      while (render->in_flight() == kInFlight) {
        wrote(render->take_done());
        keep_reading();
        if (render->in_flight() == kInFlight) Sleep(1);
      }
      wrote(render->write(data));
    }
    while (render->in_flight()) {
      wrote(render->wait_oldest());
      keep_reading();
    }
    // What is still on its way back.
    for (size_t b = 0; b < 20; ++b) read(capture->read(bytes));
    while (capture->in_flight()) read(capture->wait_oldest());
    EXPECT_EQ(writes_done, kBuffers);
    EXPECT_EQ(render->position()->PlayOffset, uint64_t(kBuffers) * bytes);
    ASSERT_EQ(render->set_state(KSSTATE_STOP), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(capture->set_state(KSSTATE_STOP), DWORD(ERROR_SUCCESS));
  }
  machine.run_for(std::chrono::milliseconds(20));  // the pins' last references go
  for (ULONG c = 0; c < kChannels; ++c) {
    SCOPED_TRACE(c);
    const auto first =
        std::find_if(back[c].begin(), back[c].end(), [](int32_t s) { return s != 0; });
    ASSERT_NE(first, back[c].end());
    const size_t start = size_t(first - back[c].begin());
    ASSERT_GE(back[c].size() - start, sent[c].size()) << "the tone did not come back whole";
    size_t mismatches = 0;
    for (size_t n = 0; n < sent[c].size(); ++n) mismatches += back[c][start + n] != sent[c][n];
    EXPECT_EQ(mismatches, 0u);
    // Silence again after it: nothing repeated.
    EXPECT_TRUE(std::all_of(back[c].begin() + ptrdiff_t(start + sent[c].size()), back[c].end(),
                            [](int32_t s) { return s == 0; }));
  }
}

INSTANTIATE_TEST_SUITE_P(PlatformVersions, AudioUserToneTest, ::testing::Values(0x0120, 0x0600));

}  // namespace
}  // namespace orvane::audio_test
