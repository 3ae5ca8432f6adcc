// The audio driver on the fake child (see test_support/fake_bus_fixture.h), the filter reached
// through the stream class's client.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "audio/OrvaneFirewireAudio.h"
#include "fake_child.h"
#include "ks/emu/StreamFilter.h"
#include "test_support/fake_bus_fixture.h"

namespace orvane::audio_test {

inline kern::KernelOptions kernel_options(uint16_t wdm_version) {
  kern::KernelOptions options;
  options.wdm_version = wdm_version;
  return options;
}

class AudioTest : public orvane::testing::FakeBusTest {
 protected:
  explicit AudioTest(uint16_t wdm_version = 0x0120)
      : FakeBusTest(kernel_options(wdm_version), "FakeAudioBus") {}

  void install() {
    fake_child_use(&child);
    install_drivers("OrvaneFirewireAudio", class_entry, {u"OrvaneFirewire\\CompatibleAudio"});
  }
  // Brings the fake bus and its child up; the audio driver starts on the child.
  void start() {
    install();
    plug();
  }

  ks::StreamFilter filter() { return ks::StreamFilter(child.pdo); }

  // ---- device properties ----
  ULONG speaker_mask() {
    KSPROPERTY property{KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, 0};
    ULONG mask = 0xDEAD;
    EXPECT_EQ(filter().get_property(&property, sizeof(property), &mask, sizeof(mask)),
              STATUS_SUCCESS);
    return mask;
  }
  NTSTATUS speaker_set(ULONG mask) {
    KSPROPERTY property{KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, 0};
    return filter().set_property(&property, sizeof(property), &mask, sizeof(mask));
  }
  // GLOBALCINSTANCES of `pin`, or the status when it fails.
  std::pair<NTSTATUS, KSPIN_CINSTANCES> instances(ULONG pin) {
    KSP_PIN property{{KSPROPSETID_Pin, KSPROPERTY_PIN_GLOBALCINSTANCES, 0}, pin, 0};
    KSPIN_CINSTANCES answer{0xEE, 0xEE};
    const NTSTATUS status =
        filter().get_property(&property, sizeof(property), &answer, sizeof(answer));
    return {status, answer};
  }
  // The format the data pin of stream `index` offers for its own range.
  std::pair<NTSTATUS, KSDATAFORMAT_WAVEFORMATEXTENSIBLE> intersect(ULONG index,
                                                                   const KSDATARANGE& range) {
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format{};
    ULONG returned = 0;
    const NTSTATUS status = filter().intersect(index, &range, &format, sizeof(format), &returned);
    return {status, format};
  }

  FakeChild child;
  // The class driver loaded on the child.
  PDRIVER_INITIALIZE class_entry = audio::OrvaneFirewireAudioDriverEntry;
};

// A wave format that fits a data pin: PCM, 2 channels of 16 bits at 48 kHz.
inline KSDATAFORMAT_WAVEFORMATEXTENSIBLE stereo_format() {
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
  f.DataFormat.FormatSize = sizeof(f);
  f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  f.WaveFormatExt.Format = {WAVE_FORMAT_EXTENSIBLE, 2, 48000, 192000, 4, 16, 22};
  f.WaveFormatExt.wValidBitsPerSample = 16;
  f.WaveFormatExt.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
  f.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  return f;
}

}  // namespace orvane::audio_test
