// The AC-3 filter on the fake child, reached through the port class's wave client, on Windows
// Vista and later or on earlier Windows (the test's parameter), with builders for its formats.
#pragma once

#include <cstring>
#include <optional>
#include <vector>

#include "Ac3Miniport.h"
#include "ks/emu/WaveFilter.h"
#include "midi_driver_fixture.h"

namespace orvane::midi_test {

inline constexpr uint16_t kVista = 0x0600;
inline constexpr uint16_t kEarlier = 0x0120;

inline kern::KernelOptions with_wdm(uint16_t version) {
  kern::KernelOptions options;
  options.wdm_version = version;
  return options;
}

// A stream format as an application hands it over; the fields a case spoils are set directly.
struct FormatSpec {
  USHORT tag = WAVE_FORMAT_DOLBY_AC3_SPDIF;
  USHORT channels = 2;
  ULONG rate = 48000;
  USHORT bits = 16;
  bool dsound = false;
  USHORT cb_size = 0;
  LONG avg_delta = 0;    // added to the consistent byte rate
  LONG size_delta = 0;   // added to FormatSize (the bytes handed over stay the full record)
};

inline std::vector<uint8_t> format_bytes(const FormatSpec& spec) {
  const ULONG size = spec.dsound ? kDSoundFormatBytes : kWaveFormatBytes;
  std::vector<uint8_t> out(size, 0);
  KSDATAFORMAT header{};
  header.FormatSize = ULONG(LONG(size) + spec.size_delta);
  header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  header.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  header.SubFormat.Data1 = spec.tag;
  header.Specifier = spec.dsound ? KSDATAFORMAT_SPECIFIER_DSOUND : KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  std::memcpy(out.data(), &header, sizeof(header));
  WAVEFORMATEX wave{};
  wave.wFormatTag = spec.tag;
  wave.nChannels = spec.channels;
  wave.nSamplesPerSec = spec.rate;
  wave.wBitsPerSample = spec.bits;
  wave.nBlockAlign = USHORT(spec.channels * spec.bits / 8);
  wave.nAvgBytesPerSec = ULONG(LONG(spec.rate * wave.nBlockAlign) + spec.avg_delta);
  wave.cbSize = spec.cb_size;
  const size_t offset = spec.dsound ? sizeof(KSDATAFORMAT) + 8 : sizeof(KSDATAFORMAT);
  std::memcpy(out.data() + offset, &wave, sizeof(wave));
  return out;
}

inline std::vector<uint8_t> ac3_format() { return format_bytes({}); }
inline std::vector<uint8_t> pcm_format() {
  FormatSpec spec;
  spec.tag = WAVE_FORMAT_PCM;
  return format_bytes(spec);
}

class Ac3FilterTest : public MidiDriverTest, public ::testing::WithParamInterface<uint16_t> {
 protected:
  Ac3FilterTest() : MidiDriverTest(with_wdm(GetParam())) {}

  bool vista() const { return GetParam() >= kVista; }
  ULONG ac3_pin() const { return vista() ? 0 : 2; }
  ULONG pcm_pin() const { return 0; }

  // An AC-3-only MIDI-out node, started, with its AC-3 filter found by its render interface.
  void start_node() {
    child.output = true;
    child.features = CHILD_FEATURES{0, 1};
    start();
    ASSERT_TRUE(started());
    for (ks::WaveFilter& found : ks::WaveFilter::find(KSCATEGORY_RENDER))
      if (found.name() == u"OrvaneFirewireAc3") wave.emplace(std::move(found));
    ASSERT_TRUE(wave.has_value());
    child.take();
  }
  ks::WaveFilter& f() { return *wave; }
  PMINIPORTWAVECYCLIC miniport() {
    PVOID queried = nullptr;
    EXPECT_EQ(f().miniport()->QueryInterface(IID_IMiniportWaveCyclic, &queried), STATUS_SUCCESS);
    auto* typed = static_cast<PMINIPORTWAVECYCLIC>(queried);
    typed->Release();  // the filter holds it
    return typed;
  }
  ks::WavePortPinPtr open(ULONG pin, const std::vector<uint8_t>& format,
                          NTSTATUS expect = STATUS_SUCCESS) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ks::WavePortPinPtr opened = f().open_pin(pin, format, &status);
    EXPECT_EQ(status, expect);
    return opened;
  }
  // The kinds of the AC-3 client calls since the last take, as text: "run1 run0 remove submit".
  std::vector<std::string> client_calls() {
    std::vector<std::string> out;
    for (const Ac3Call& call : child.take_ac3_calls()) {
      if (call.kind == Ac3Call::Run) out.push_back(call.run ? "run1" : "run0");
      if (call.kind == Ac3Call::Remove) out.push_back("remove");
      if (call.kind == Ac3Call::Submit) out.push_back("submit");
    }
    return out;
  }
  // The stream and close requests since the last take: "open:<ac3_data>:<context>" or "close:<kind>".
  struct BusStep {
    bool open;
    ULONG value;  // open: ac3_data; close: the kind word
    PVOID context;
  };
  std::vector<BusStep> bus_steps() {
    std::vector<BusStep> out;
    for (const ChildRequest& r : child.take()) {
      if (r.code == kova::kIoctlWdmStreamOpen && r.record.size() >= sizeof(WDM_STREAM)) {
        WDM_STREAM stream;
        std::memcpy(&stream, r.record.data(), sizeof(stream));
        out.push_back({true, stream.ac3_data, stream.context});
      } else if (r.code == kova::kIoctlWdmStreamClose && r.record.size() >= sizeof(ULONG)) {
        ULONG kind = 0;
        std::memcpy(&kind, r.record.data(), sizeof(kind));
        out.push_back({false, kind, nullptr});
      }
    }
    return out;
  }
  void TearDown() override {
    wave.reset();
    MidiDriverTest::TearDown();
  }

  std::optional<ks::WaveFilter> wave;
};

}  // namespace orvane::midi_test
