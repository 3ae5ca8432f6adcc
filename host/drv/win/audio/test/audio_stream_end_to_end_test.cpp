// The data pins on the real bus driver, two devices on a simulated machine, driven through the
// stream class as an application drives them: a per-channel pattern played sample-exact on
// whichever device and stream each channel is routed to, continuous capture, and a device
// plugged during playback.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "AudioStream.h"
#include "audio_machine_fixture.h"
#include "sim/KovaIsoch.h"

namespace orvane::audio_test {
namespace {

// Pin indices on the audio node's filter: 0 is opened for render and 2 for capture.
constexpr ULONG kRender = 0;
constexpr ULONG kCapture = 2;
// How many data requests play and the capture loop keep outstanding before they wait for the
// oldest one.
constexpr size_t kInFlight = 4;

// Render channel j, frame n, as the device must receive it (24 bits, signed): never 0, unique
// per channel, and for 16-bit containers exact in the upper 16 bits.
int32_t pattern(ULONG j, size_t n, ULONG container_bits) {
  // Frame counter in bits 4 to 14, channel j+1 in bits 0 to 3, then shifted up 8 bits so the low
  // byte is zero and the >> 8 in play loses nothing. For n=3, j=1: ((3<<4)|2)<<8 = 50<<8 = 12800.
  // The counter wraps every 2048 frames, and j+1 keeps every sample non-zero.
  if (container_bits == 16) return int32_t((((n % 2048) << 4) | (j + 1)) << 8);
  // Counter in bits 8 to 22, channel j+1 in the low byte. For n=3, j=1: 768|2 = 770. The largest
  // value, 32767<<8|8, stays below 2^23, so it is a positive 24-bit sample. The counter wraps
  // every 32768 frames.
  return int32_t(((n % 32768) << 8) | (j + 1));
}

// Builds an extensible PCM format as raw bytes, because PinClient::open takes a pointer and a
// size. The channel mask is 7.1 whatever the channel count.
std::vector<UCHAR> extensible(ULONG channels, ULONG hz, ULONG container, ULONG valid) {
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
  f.DataFormat.FormatSize = sizeof(f);
  f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  // Bytes per frame. For 8 channels of 32 bits this is 32, so at 48000 Hz nAvgBytesPerSec is
  // 1,536,000.
  const USHORT align = USHORT(container / 8 * channels);
  f.WaveFormatExt.Format = {WAVE_FORMAT_EXTENSIBLE, USHORT(channels), hz, hz * align, align,
                            USHORT(container), 22};
  f.WaveFormatExt.wValidBitsPerSample = USHORT(valid);
  f.WaveFormatExt.dwChannelMask = KSAUDIO_SPEAKER_7POINT1;
  f.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  const auto* b = reinterpret_cast<const UCHAR*>(&f);
  return std::vector<UCHAR>(b, b + sizeof(f));
}

class AudioStreamEndToEndTest : public AudioEndToEndTest {
 protected:
  // The machine starts with two simulated devices, so render channels can be routed onto streams
  // of either one.
  AudioStreamEndToEndTest() : AudioEndToEndTest({"tamberlo", "quel"}) {}

  // Takes a new snapshot on every call. Tests keep their own copies (before, now) because the bus
  // driver's state changes between calls.
  BusSnapshot bus() { return snapshot_bus(machine.kernel().io().find_driver(kova::kServiceName)); }

  // Eight render channels, the last four on the last outputs (the second device's): the node
  // is rebuilt for 7.1.
  std::optional<ks::StreamFilter> eight_channel_filter() {
    // The filter comes back empty if the node has no audio filter; the caller asserts on that.
    std::optional<ks::StreamFilter> f = audio_filter();
    if (!f) return f;
    EXPECT_EQ(speaker_set(*f, KSAUDIO_SPEAKER_7POINT1), STATUS_SUCCESS);
    settle();
    // The output count is read after the 7.1 rebuild has settled, because the maps below index
    // from its end.
    const uint32_t outputs = uint32_t(bus().outputs.size());
    HANDLE control = open_control();
    EXPECT_NE(control, INVALID_HANDLE_VALUE);
    for (uint32_t position = 4; position < 8; ++position) {
      // Position 4..7 goes to output outputs-8+position, the last four outputs. With 12 outputs,
      // positions 4 to 7 land on outputs 8 to 11.
      SPEAKER_MAP map{position, outputs - 8 + position, 1};
      EXPECT_TRUE(user_request(control, kova::kIoctlBusSpeakerMapSet, &map, sizeof(map)));
      // Each map rebuilds the node, so it settles before the next map is sent.
      settle();
    }
    close(control);
    // The filter is fetched again after the maps, and it must now report 8 render channels.
    f = audio_filter();
    if (f) {
      EXPECT_EQ(render_channels(*f), 8u);
    }
    return f;
  }

  std::unique_ptr<ks::PinClient> open(ks::StreamFilter& f, ULONG index,
                                      const std::vector<UCHAR>& format) {
    // Starts as PENDING, so an open that never writes a status fails the check. A null pin is
    // still returned; callers assert on it.
    NTSTATUS status = STATUS_PENDING;
    auto pin = ks::PinClient::open(f, index, format.data(), ULONG(format.size()), &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    return pin;
  }

  // What the device that render channel j is routed to received on it, oldest first.
  std::vector<int32_t> played(const BusSnapshot& b, ULONG j) {
    // at() throws if there are fewer routes than j+1. The route names a stream index and a channel
    // within that stream; the talk stream with that index gives the slot and the entry whose
    // received samples are read.
    const RouteSnapshot& route = b.render_routes.at(j);
    for (const StreamSnapshot& s : b.streams)
      if (s.kind == "talk" && s.index == route.stream)
        return device_in(s.slot).isoch().received_samples(s.entry, route.channel);
    ADD_FAILURE() << "render channel " << j << " has no talk stream";
    return {};
  }

  // The simulated device in the bus driver's slot `slot`.
  sim::KovaDevice& device_in(uint32_t slot) {
    // Two-step lookup: the bus driver's device snapshot maps the slot to a guid, and the machine's
    // device list maps the guid to the simulated device.
    for (const DeviceSnapshot& d :
         snapshot_devices(machine.kernel().io().find_driver(kova::kServiceName)))
      if (d.slot == slot)
        for (const auto& device : machine.devices())
          if (device->guid() == d.guid) return *device;
    ADD_FAILURE() << "no simulated device in slot " << slot;
    // After the recorded failure it returns the first device so the caller can keep running; the
    // machine must hold at least one device.
    return *machine.devices().front();
  }

  ULONGLONG position_of(ks::PinClient& pin) {
    // The property's status is ignored and the answer starts at zero, so a failed query reads as
    // 0. It only feeds a failure message.
    KSPROPERTY property{KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, 0};
    KSAUDIO_POSITION answer{};
    pin.get_property(&property, sizeof(property), &answer, sizeof(answer));
    return answer.PlayOffset;
  }

  uint32_t wdm_streams() {
    // Asks the bus driver, through the control handle, how many WDM streams it counts as open.
    HANDLE control = open_control();
    EXPECT_NE(control, INVALID_HANDLE_VALUE);
    BUS_CLIENTS clients{};
    EXPECT_TRUE(user_request(control, kova::kIoctlBusClientsGet, &clients, sizeof(clients)));
    close(control);
    return clients.wdm_streams;
  }

  // Writes `buffers` buffers of `frames` frames of the pattern, kInFlight at a time; every
  // request must complete once, successfully and in order.
  void play(ks::PinClient& pin, ULONG channels, ULONG container, size_t buffers, size_t frames) {
    // flight holds at most kInFlight requests; sent keeps every request in write order to check
    // the completion order at the end.
    std::deque<ks::DataRequestPtr> flight;
    std::vector<ks::DataRequestPtr> sent;
    // Runs across buffers, so the pattern continues over buffer boundaries instead of restarting
    // at 0.
    size_t frame = 0;
    for (size_t n = 0; n < buffers; ++n) {
      if (flight.size() == kInFlight) {
        // Before buffer n is written, the oldest outstanding buffer, n-kInFlight, must finish
        // within 2000 ms.
        ASSERT_TRUE(pin.wait(flight.front(), 2000)) << "buffer " << n - kInFlight;
        flight.pop_front();
      }
      std::vector<UCHAR> data(frames * channels * container / 8);
      for (size_t f = 0; f < frames; ++f, ++frame)
        for (ULONG j = 0; j < channels; ++j) {
          const int32_t device_sample = pattern(j, frame, container);
          // Interleaved layout. For 8 channels of 32 bits, frame f=1, channel j=2 starts at byte
          // (8+2)*4 = 40.
          const size_t at = (f * channels + j) * container / 8;
          if (container == 16) {
            // In 16-bit containers the pattern's upper 16 bits are the whole sample, because its
            // low byte is zero.
            const int16_t s = int16_t(device_sample >> 8);
            std::memcpy(&data[at], &s, 2);
          } else {
            // Times 256 puts the 24-bit device sample in the upper 24 bits of the 32-bit
            // container.
            const int32_t s = device_sample * 256;
            std::memcpy(&data[at], &s, 4);
          }
        }
      flight.push_back(pin.write({std::move(data)}));
      sent.push_back(flight.back());
    }
    for (const ks::DataRequestPtr& r : flight) ASSERT_TRUE(pin.wait(r, 2000));
    // completions() must list each request exactly once, in the order they were written, and each
    // must have succeeded.
    const std::vector<ks::DataRequestPtr> done = pin.completions();
    ASSERT_EQ(done.size(), sent.size());
    for (size_t i = 0; i < done.size(); ++i) {
      EXPECT_EQ(done[i], sent[i]) << i;
      EXPECT_EQ(done[i]->status, STATUS_SUCCESS) << i;
    }
  }
};

TEST_F(AudioStreamEndToEndTest, EachRenderChannelArrivesSampleExactOnItsDevice) {
  std::optional<ks::StreamFilter> f = eight_channel_filter();
  ASSERT_TRUE(f);
  const BusSnapshot before = bus();
  // The eight channels span talk streams of both devices.
  std::map<uint32_t, int> slots;
  // Counts, per slot, how many render routes land on a talk stream in that slot; two keys means
  // both devices carry channels.
  for (const RouteSnapshot& r : before.render_routes)
    for (const StreamSnapshot& s : before.streams)
      if (s.kind == "talk" && s.index == r.stream) ++slots[s.slot];
  ASSERT_EQ(slots.size(), 2u);

  for (const ULONG container : {32u, 16u}) {
    SCOPED_TRACE(container);
    constexpr size_t kBuffers = 12;
    // At 48000 Hz this is 480 frames per buffer, and with 12 buffers 5760 frames per channel.
    const size_t frames = before.rate_hz / 100;  // 10 ms
    auto pin = open(*f, kRender,
                    extensible(8, before.rate_hz, container, container == 32 ? 24 : 16));
    ASSERT_TRUE(pin);
    EXPECT_EQ(wdm_streams(), 1u);
    ASSERT_EQ(pin->set_state(KSSTATE_RUN), STATUS_SUCCESS);
    play(*pin, 8, container, kBuffers, frames);
    // The machine runs 50 ms longer before the received samples are read.
    machine.run_for(std::chrono::milliseconds(50));
    const BusSnapshot now = bus();
    const size_t total = kBuffers * frames;
    for (ULONG j = 0; j < 8; ++j) {
      SCOPED_TRACE(j);
      const std::vector<int32_t> got = played(now, j);
      // Leading zeros are silence before playback reached the device. The pattern is never 0, so
      // the first non-zero sample is frame 0.
      const auto first = std::find_if(got.begin(), got.end(), [](int32_t s) { return s != 0; });
      ASSERT_NE(first, got.end()) << got.size() << " samples, position " << position_of(*pin);
      const size_t start = size_t(first - got.begin());
      ASSERT_GE(got.size() - start, total);
      size_t mismatches = 0;
      for (size_t n = 0; n < total; ++n) mismatches += got[start + n] != pattern(j, n, container);
      EXPECT_EQ(mismatches, 0u);
      // Nothing after the data: no frame repeated.
      EXPECT_TRUE(std::all_of(got.begin() + ptrdiff_t(start + total), got.end(),
                              [](int32_t s) { return s == 0; }));
    }
    ASSERT_EQ(pin->set_state(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(pin->close(), STATUS_SUCCESS);
    EXPECT_EQ(wdm_streams(), 0u);
    // Clears what every talk stream received, so the 16-bit pass does not find the 32-bit pass's
    // samples first.
    for (const StreamSnapshot& s : now.streams)
      if (s.kind == "talk") device_in(s.slot).isoch().reset_receive(s.entry);
  }
}

TEST_F(AudioStreamEndToEndTest, CaptureIsContinuous) {
  std::optional<ks::StreamFilter> f = audio_filter();
  ASSERT_TRUE(f);
  const BusSnapshot b = bus();
  const ULONG channels = 2;
  auto pin = open(*f, kCapture, extensible(channels, b.rate_hz, 32, 24));
  ASSERT_TRUE(pin);
  ASSERT_EQ(pin->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  // One 10 ms buffer of 2 channels at 4 bytes: at 48000 Hz, 480*2*4 = 3840 bytes.
  const ULONG bytes = b.rate_hz / 100 * channels * 4;
  std::deque<ks::DataRequestPtr> flight;
  std::vector<std::vector<int32_t>> samples(channels);
  for (size_t n = 0; n < 40; ++n) {
    while (flight.size() < kInFlight) flight.push_back(pin->read({bytes}));
    ASSERT_TRUE(pin->wait(flight.front(), 2000));
    const ks::DataRequestPtr r = flight.front();
    flight.pop_front();
    ASSERT_EQ(r->status, STATUS_SUCCESS);
    // Each read must come back full, not short.
    ASSERT_EQ(r->data_used()[0], bytes);
    for (size_t i = 0; i * 4 < r->data_used()[0]; ++i) {
      int32_t s = 0;
      std::memcpy(&s, &r->buffers[0][i * 4], 4);
      // Samples alternate by channel; >> 8 takes the 24 valid bits out of the 32-bit container.
      samples[i % channels].push_back(s >> 8);
    }
  }
  for (ULONG j = 0; j < channels; ++j) {
    SCOPED_TRACE(j);
    // Skip the silence before the device's first frames reached the buffers.
    const auto first = std::find_if(samples[j].begin(), samples[j].end(),
                                    [](int32_t s) { return s != 0; });
    ASSERT_NE(first, samples[j].end());
    size_t breaks = 0;
    for (auto it = first + 1; it != samples[j].end(); ++it)
      breaks += ((*it - *(it - 1)) & 0xFFFF) != 1 || (*it >> 16) != (*(it - 1) >> 16);
    EXPECT_EQ(breaks, 0u);
    // More than 30 buffers' worth of continuous samples: at 48000 Hz, more than 14400 per channel.
    EXPECT_GT(samples[j].end() - first, ptrdiff_t(30 * b.rate_hz / 100));
  }
  EXPECT_EQ(pin->close(), STATUS_SUCCESS);
}

TEST_F(AudioStreamEndToEndTest, APlugDuringPlaybackClosesThePinAndItReopens) {
  std::optional<ks::StreamFilter> f = audio_filter();
  ASSERT_TRUE(f);
  const BusSnapshot b = bus();
  auto pin = open(*f, kRender, extensible(2, b.rate_hz, 32, 24));
  ASSERT_TRUE(pin);
  ASSERT_EQ(pin->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(wdm_streams(), 1u);
  std::deque<ks::DataRequestPtr> flight;
  // Eight 10 ms stereo 32-bit buffers are written, each filled with 1s, keeping at most kInFlight
  // outstanding.
  const ULONG bytes = b.rate_hz / 100 * 2 * 4;
  for (size_t n = 0; n < 8; ++n) {
    if (flight.size() == kInFlight) {
      ASSERT_TRUE(pin->wait(flight.front(), 2000));
      flight.pop_front();
    }
    flight.push_back(pin->write({std::vector<UCHAR>(bytes, 1)}));
  }
  // A third device plugged in while requests are outstanding rebuilds the node.
  ASSERT_NE(machine.add_device("varnisk"), nullptr);
  settle();
  // The node was rebuilt under the pin: every request ended, the close succeeds, and the bus
  // driver counts no stream open.
  for (const ks::DataRequestPtr& r : flight) EXPECT_TRUE(pin->wait(r, 100));
  EXPECT_EQ(pin->close(), STATUS_SUCCESS);
  EXPECT_EQ(wdm_streams(), 0u);
  // The filter is fetched again after the rebuild; a render pin must open on it and be counted
  // again.
  f = audio_filter();
  ASSERT_TRUE(f);
  auto again = open(*f, kRender, extensible(2, bus().rate_hz, 32, 24));
  ASSERT_TRUE(again);
  EXPECT_EQ(wdm_streams(), 1u);
  EXPECT_EQ(again->close(), STATUS_SUCCESS);
}

class AudioRateEndToEndTest : public AudioEndToEndTest,
                              public ::testing::WithParamInterface<uint16_t> {
 protected:
  // A single device, with the platform version taken from the test parameter.
  AudioRateEndToEndTest() : AudioEndToEndTest({"tamberlo"}, GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(Versions, AudioRateEndToEndTest, ::testing::Values(0x0120, 0x0600),
                         [](const auto& version) {
                           return version.param == 0x0120 ? "XP" : "Vista";
                         });

// A rate of another band would need the streams stopped: the bus driver refuses it on every
// version, and the pin with it; a rate of the running band is taken.
TEST_P(AudioRateEndToEndTest, OpenAtARateOutsideTheRunningBandIsRefused) {
  std::optional<ks::StreamFilter> f = audio_filter();
  ASSERT_TRUE(f);
  // The bus driver must be running at 48000 Hz for the rate cases below to hold.
  ASSERT_EQ(snapshot_bus(machine.kernel().io().find_driver(kova::kServiceName)).rate_hz, 48000u);
  NTSTATUS status = STATUS_PENDING;
  const std::vector<UCHAR> fast = extensible(2, 96000, 32, 24);
  // At 96000 Hz no pin comes back and the status is NOT_SUPPORTED.
  EXPECT_EQ(ks::PinClient::open(*f, kRender, fast.data(), ULONG(fast.size()), &status), nullptr);
  EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
  // 44100 Hz is accepted while the bus runs at 48000, as the comment above the test says.
  const std::vector<UCHAR> near = extensible(2, 44100, 32, 24);
  auto pin = ks::PinClient::open(*f, kRender, near.data(), ULONG(near.size()), &status);
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ(pin->close(), STATUS_SUCCESS);
  settle();
}

}  // namespace
}  // namespace orvane::audio_test
