// The audio driver on the fake child: a machine per test with the fake bus and the audio driver
// installed, the filter reached through the stream class's client, and a leak check at the end.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "audio/OrvaneFirewireAudio.h"
#include "fake_child.h"
#include "kernel/emu/Kernel.h"
#include "kernel/emu/Pnp.h"
#include "kernel/emu/Pool.h"
#include "ks/emu/StreamFilter.h"

namespace orvane::audio_test {

inline kern::KernelOptions kernel_options(uint16_t wdm_version) {
  kern::KernelOptions options;
  options.wdm_version = wdm_version;
  return options;
}

class AudioTest : public ::testing::Test {
 protected:
  explicit AudioTest(uint16_t wdm_version = 0x0120) : kernel(kernel_options(wdm_version)) {
    scope.emplace(kernel, "test");
  }

  void install() {
    fake_child_use(&child);
    ASSERT_EQ(kernel.pnp().install_driver("FakeAudioBus", fake_bus_entry, {u"Root\\FakeAudioBus"}),
              STATUS_SUCCESS);
    ASSERT_EQ(kernel.pnp().install_driver("OrvaneFirewireAudio", class_entry,
                                          {u"OrvaneFirewire\\CompatibleAudio"}),
              STATUS_SUCCESS);
  }
  // Brings the fake bus and its child up; the audio driver starts on the child.
  void start() {
    install();
    plug();
  }
  void plug() {
    root = kernel.pnp().add_root_device(u"Root\\FakeAudioBus", {u"Root\\FakeAudioBus"});
    ASSERT_NE(root, nullptr);
    kernel.pnp().wait_idle();
  }
  void unplug() {
    if (root == nullptr) return;
    kernel.pnp().remove_root_device(std::exchange(root, nullptr));
    kernel.pnp().wait_idle();
  }
  void TearDown() override {
    unplug();
    scope.reset();
    for (const kern::PoolLeak& leak : kernel.teardown())
      ADD_FAILURE() << "pool leak: tag '" << leak.tag << "', " << leak.bytes << " bytes";
    fake_child_use(nullptr);
  }

  ks::StreamFilter filter() { return ks::StreamFilter(child.pdo); }
  size_t blocks(const char* tag) {
    const auto usage = kernel.pool().usage_by_tag();
    const auto it = usage.find(tag);
    return it == usage.end() ? 0 : it->second.blocks;
  }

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

  kern::Kernel kernel;
  std::optional<kern::ThreadScope> scope;
  FakeChild child;
  // The class driver loaded on the child.
  PDRIVER_INITIALIZE class_entry = audio::OrvaneFirewireAudioDriverEntry;
  PDEVICE_OBJECT root = nullptr;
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
