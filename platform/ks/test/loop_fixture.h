// A machine with the loop driver's filter and a user process whose main thread is the test's.
#pragma once

#include <cstring>
#include <vector>

#include "ksapp/ksapp.h"
#include "loop_driver.h"
#include "win32_fixture.h"

class LoopTest : public Win32Test {
 protected:
  void SetUp() override {
    pdo = as_kernel([&] { return ksloop::install(kernel); });
    ASSERT_NE(pdo, nullptr);
    device = ksloop::device_of(kernel);
    ASSERT_NE(device, nullptr);
  }
  void TearDown() override {
    if (pdo) as_kernel([&] { ksloop::remove(kernel, pdo); });
    Win32Test::TearDown();
  }

  // A 48 kHz stereo 16-bit PCM format: a data format and the wave format after it.
  static std::vector<uint8_t> pcm_format() {
    KSDATAFORMAT_WAVEFORMATEX f{};
    f.DataFormat.FormatSize = sizeof f;
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    f.WaveFormatEx = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
    std::vector<uint8_t> bytes(sizeof f);
    std::memcpy(bytes.data(), &f, sizeof f);
    return bytes;
  }

  PDEVICE_OBJECT pdo = nullptr;
  ksloop::Device* device = nullptr;
};
