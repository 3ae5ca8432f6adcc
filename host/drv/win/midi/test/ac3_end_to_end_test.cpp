// The AC-3 filter on the real bus driver, on a simulated machine with one Quel, on Vista and on
// earlier Windows: found by its interface, intersected and opened with the 82-byte format, the
// device's S/PDIF channels enabled; bursts written play out whole and byte for byte, through a
// bus reset too; a PCM stream opened and closed beside it changes nothing; a user's rate change
// mid-play is refused while the stream holds the parameters, and the re-timing a user may ask for
// meanwhile rebuilds the streams and playback resumes; the close switches the channels off; and
// PCM on its own arrives sample-exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "kernel/emu/Io.h"
#include "kernel/emu/Kernel.h"
#include "kernel/emu/Pnp.h"
#include "kova/control_codes.h"
#include "kova/interface.h"
#include "kova/records.h"
#include "ks/emu/WaveFilter.h"
#include "midi/OrvaneFirewireMidi.h"
#include "orvane/Inspect.h"
#include "orvane/OrvaneFirewire.h"
#include "sim/Machine.h"
#include "test_support/bus_machine.h"
#include "win32/file.h"

namespace orvane::midi_test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kSpdifEntry = 1;  // the Quel's S/PDIF RX entry
constexpr size_t kBurstBytes = 6144;

sim::MachineOptions one_quel(uint16_t wdm_version) {
  sim::MachineOptions options;
  options.devices = {"quel"};
  options.wdm_version = wdm_version;
  return options;
}

// IEC 61937 burst `index` of a generated AC-3 payload: sync, type 1, length in bits, data that
// never looks like a sync word, zero stuffing.
std::vector<uint8_t> ac3_burst(uint32_t index) {
  std::vector<uint8_t> out(kBurstBytes, 0);
  const uint16_t payload = 1792;
  const uint16_t header[] = {0xF872, 0x4E1F, 0x0001, uint16_t(payload * 8)};
  std::memcpy(out.data(), header, sizeof(header));
  uint32_t x = 0x9E3779B9u * (index + 1);
  for (size_t i = 0; i < payload; ++i) {
    x = x * 1664525u + 1013904223u;
    out[8 + i] = uint8_t(0x10 + (x >> 24) % 0x60);
  }
  return out;
}

class Ac3EndToEnd : public ::testing::TestWithParam<uint16_t> {
 protected:
  Ac3EndToEnd() : machine(one_quel(GetParam())) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testing::install_bus_and_class(
        machine, "OrvaneFirewireMidi", midi::OrvaneFirewireMidiDriverEntry,
        {u"OrvaneFirewire\\MidiIn", u"OrvaneFirewire\\MidiOut"}));
    settle();
  }
  void settle() { testing::settle_bus(machine, true); }
  void TearDown() override { testing::shut_down_without_leaks(machine); }
  kern::PnpManager& pnp() { return machine.kernel().pnp(); }
  bool vista() const { return GetParam() >= 0x0600; }
  ULONG ac3_pin() const { return vista() ? 0 : 2; }

  std::optional<ks::WaveFilter> ac3_filter() {
    for (ks::WaveFilter& f : ks::WaveFilter::find(KSCATEGORY_RENDER))
      if (f.name() == u"OrvaneFirewireAc3") return std::move(f);
    return std::nullopt;
  }
  // The format the filter offers for a wildcard range.
  std::vector<uint8_t> intersected(ks::WaveFilter& f) {
    KSDATARANGE range{sizeof(KSDATARANGE), 0, 0, 0, GUID_NULL, GUID_NULL,
                      KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
    std::vector<uint8_t> bytes(sizeof(range));
    std::memcpy(bytes.data(), &range, sizeof(range));
    std::vector<uint8_t> result;
    ULONG size = 0;
    EXPECT_EQ(f.intersect(ac3_pin(), bytes, 0, &result, &size), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(f.intersect(ac3_pin(), bytes, size, &result, &size), STATUS_SUCCESS);
    EXPECT_EQ(size, 82u);
    result.resize(size);
    return result;
  }
  sim::KovaSpdifView view() { return machine.device(0).isoch().spdif_view(kSpdifEntry); }
  uint32_t ac3_enable() {
    const sim::KovaSpdifView v = view();
    return v.ac3_enable_values.empty() ? 0 : v.ac3_enable_values.back();
  }
  // Writes bursts [first, first + count) and lets them play; the writes that completed.
  size_t play(ks::WavePortPin& pin, uint32_t first, uint32_t count) {
    for (uint32_t i = first; i < first + count; ++i)
      EXPECT_EQ(pin.write(ac3_burst(i)), STATUS_PENDING);
    size_t done = 0;
    for (int step = 0; step < 400 && done < count; ++step) {
      machine.run_for(10ms);
      for (const ks::WaveWriteDone& d : pin.take_done()) done += d.status == STATUS_SUCCESS;
    }
    return done;
  }
  // Where burst `first`'s bytes begin in the view; npos when absent.
  static size_t find_burst(const std::vector<uint8_t>& bytes, uint32_t index) {
    const std::vector<uint8_t> wanted = ac3_burst(index);
    const auto at = std::search(bytes.begin(), bytes.end(), wanted.begin(), wanted.begin() + 64);
    return at == bytes.end() ? std::string::npos : size_t(at - bytes.begin());
  }

  sim::Machine machine;
};

INSTANTIATE_TEST_SUITE_P(Platforms, Ac3EndToEnd, ::testing::Values(0x0600, 0x0120),
                         [](const auto& param) { return param.param >= 0x0600 ? "Vista" : "Earlier"; });

TEST_P(Ac3EndToEnd, BurstsPlayWholeAndTheCloseSwitchesTheChannelsOff) {
  std::optional<ks::WaveFilter> f = ac3_filter();
  ASSERT_TRUE(f);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  ks::WavePortPinPtr pin = f->open_pin(ac3_pin(), intersected(*f), &status);
  ASSERT_TRUE(pin) << std::hex << status;
  machine.run_for(20ms);
  EXPECT_EQ(ac3_enable(), 0x3u);
  ASSERT_EQ(pin->set_state(KSSTATE_RUN), STATUS_SUCCESS);

  constexpr uint32_t kFirst = 20;
  EXPECT_EQ(play(*pin, 0, kFirst), kFirst);
  machine.run_for(100ms);
  sim::KovaSpdifView v = view();
  EXPECT_EQ(v.bursts_whole, kFirst);
  EXPECT_EQ(v.bursts_broken, 0u);
  const size_t start = find_burst(v.bytes, 0);
  ASSERT_NE(start, std::string::npos);
  ASSERT_GE(v.bytes.size(), start + kFirst * kBurstBytes);
  for (uint32_t i = 0; i < kFirst; ++i) {
    const std::vector<uint8_t> wanted = ac3_burst(i);
    ASSERT_TRUE(std::equal(wanted.begin(), wanted.end(), v.bytes.begin() + start + i * kBurstBytes))
        << "burst " << i;
  }

  // A bus reset rebuilds the streams mid-play: playback resumes with the channels enabled.
  ASSERT_EQ(pin->write(ac3_burst(100)), STATUS_PENDING);
  machine.bus_reset();
  settle();
  pin->take_done();
  EXPECT_EQ(ac3_enable(), 0x3u);
  const uint64_t whole_before = view().bursts_whole;
  EXPECT_EQ(play(*pin, 200, 10), 10u);
  machine.run_for(100ms);
  EXPECT_GE(view().bursts_whole, whole_before + 10);

  // A PCM stream beside it (earlier Windows: its own pin) neither stops it nor takes the client.
  if (!vista()) {
    std::vector<uint8_t> pcm = intersected(*f);
    WAVEFORMATEX wave;
    std::memcpy(&wave, pcm.data() + 64, sizeof(wave));
    wave.wFormatTag = WAVE_FORMAT_PCM;
    std::memcpy(pcm.data() + 64, &wave, sizeof(wave));
    KSDATAFORMAT header;
    std::memcpy(&header, pcm.data(), sizeof(header));
    header.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    std::memcpy(pcm.data(), &header, sizeof(header));
    ks::WavePortPinPtr beside = f->open_pin(0, pcm, &status);
    ASSERT_TRUE(beside) << std::hex << status;
    ASSERT_EQ(beside->set_state(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(beside->write(std::vector<uint8_t>(19200, 0x5A)), STATUS_PENDING);
    machine.run_for(50ms);
    ASSERT_EQ(beside->set_state(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(beside->set_state(KSSTATE_STOP), STATUS_SUCCESS);
    beside.reset();
    const uint64_t whole = view().bursts_whole;
    EXPECT_EQ(play(*pin, 300, 10), 10u);
    machine.run_for(100ms);
    EXPECT_GE(view().bursts_whole, whole + 10);
    EXPECT_EQ(view().bursts_broken, 0u);
    EXPECT_EQ(ac3_enable(), 0x3u);
  }

  pin.reset();
  machine.run_for(20ms);
  EXPECT_EQ(ac3_enable(), 0u);
}

// A user process sets the bus rate through the control device while bursts are playing: the
// AC-3 stream is an open audio stream, so a change to 44.1 kHz is refused and the stored rate is
// taken without a rebuild; the clock-source setter, which the lock leaves open, re-times the
// streams as a change within the rate band does. Playback goes on through each: the writes the
// rebuild caught complete, and later bursts arrive whole.
TEST_P(Ac3EndToEnd, ARateChangeMidPlayIsRefusedAndTheRetimingItMayAskForResumesPlayback) {
  std::optional<ks::WaveFilter> f = ac3_filter();
  ASSERT_TRUE(f);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  ks::WavePortPinPtr pin = f->open_pin(ac3_pin(), intersected(*f), &status);
  ASSERT_TRUE(pin) << std::hex << status;
  ASSERT_EQ(pin->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(play(*pin, 0, 5), 5u);

  kern::Process& user = machine.create_process("rate panel");
  HANDLE control = INVALID_HANDLE_VALUE;
  {
    kern::ProcessScope acting(user);
    control = CreateFileA("\\\\.\\OrvaneFirewire", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  }
  ASSERT_NE(control, INVALID_HANDLE_VALUE);
  // One request of the user process; its Win32 error.
  const auto send = [&](DWORD code, uint32_t value) {
    kern::ProcessScope acting(user);
    DWORD bytes = 0;
    return DeviceIoControl(control, code, &value, sizeof value, nullptr, 0, &bytes, nullptr)
               ? DWORD(ERROR_SUCCESS)
               : GetLastError();
  };
  const auto bus_state = [&] {
    kern::ProcessScope acting(user);
    BUS_STATE state{};
    DWORD bytes = 0;
    EXPECT_TRUE(DeviceIoControl(control, kova::kIoctlBusStateGet, nullptr, 0, &state,
                                sizeof state, &bytes, nullptr));
    return state;
  };
  // Writes bursts, makes one request while they play, and lets them finish: every write
  // completes, and the bursts written afterwards arrive whole, byte for byte.
  uint32_t next = 100;
  const auto during_play = [&](DWORD code, uint32_t value) {
    SCOPED_TRACE(::testing::Message() << std::hex << "code " << code << " value " << value);
    const uint64_t whole = view().bursts_whole;
    for (uint32_t i = next; i < next + 8; ++i) EXPECT_EQ(pin->write(ac3_burst(i)), STATUS_PENDING);
    machine.run_for(20ms);
    const DWORD error = send(code, value);
    settle();
    size_t done = 0;
    for (int step = 0; step < 400 && done < 8; ++step) {
      machine.run_for(10ms);
      for (const ks::WaveWriteDone& d : pin->take_done()) {
        done += d.status == STATUS_SUCCESS;
        EXPECT_EQ(d.status, STATUS_SUCCESS) << d.id;
      }
    }
    EXPECT_EQ(done, 8u) << "the writes complete";
    EXPECT_EQ(play(*pin, next + 8, 10), 10u) << "later writes complete";
    machine.run_for(100ms);
    EXPECT_GE(view().bursts_whole, whole + 10) << "later bursts arrive whole";
    const sim::KovaSpdifView v = view();
    const size_t last = find_burst(v.bytes, next + 17);
    const std::vector<uint8_t> wanted = ac3_burst(next + 17);
    EXPECT_TRUE(last != std::string::npos && v.bytes.size() >= last + kBurstBytes &&
                std::equal(wanted.begin(), wanted.end(), v.bytes.begin() + std::ptrdiff_t(last)))
        << "the last burst, byte for byte";
    EXPECT_EQ(ac3_enable(), 0x3u);
    next += 100;
    return error;
  };

  const BUS_STATE before = bus_state();
  ASSERT_EQ(before.rate_index, 2u);
  const auto rebuilds = [&] {
    return snapshot_bus(machine.kernel().io().find_driver(kova::kServiceName)).reconfigurations;
  };
  const uint32_t rebuilds_before = rebuilds();
  EXPECT_EQ(during_play(kova::kIoctlBusSampleRateSet, 1), DWORD(ERROR_GEN_FAILURE));
  EXPECT_EQ(bus_state().rate_index, 2u);
  EXPECT_EQ(during_play(kova::kIoctlBusSampleRateSet, 2), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(rebuilds(), rebuilds_before) << "the rate stayed: no rebuild";
  EXPECT_EQ(view().bursts_broken, 0u);
  EXPECT_EQ(during_play(kova::kIoctlBusClockSourceSet, before.clock_source), DWORD(ERROR_SUCCESS));
  EXPECT_GT(rebuilds(), rebuilds_before) << "the streams were rebuilt mid-play";
  EXPECT_LE(view().bursts_broken, 1u) << "only the burst the rebuild cut short";
  EXPECT_EQ(bus_state().rate_index, 2u);
  {
    kern::ProcessScope acting(user);
    CloseHandle(control);
  }

  pin.reset();
  machine.run_for(20ms);
  EXPECT_EQ(ac3_enable(), 0u);
}

TEST_P(Ac3EndToEnd, PcmOnTheFilterArrivesSampleExact) {
  std::optional<ks::WaveFilter> f = ac3_filter();
  ASSERT_TRUE(f);
  KSDATAFORMAT_WAVEFORMATEX format{};
  format.DataFormat = {sizeof(format) - 2, 0, 4, 0, KSDATAFORMAT_TYPE_AUDIO,
                       KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
  format.WaveFormatEx = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
  std::vector<uint8_t> bytes(82);
  std::memcpy(bytes.data(), &format, 82);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  ks::WavePortPinPtr pin = f->open_pin(0, bytes, &status);
  ASSERT_TRUE(pin) << std::hex << status;
  ASSERT_EQ(pin->set_state(KSSTATE_RUN), STATUS_SUCCESS);
  constexpr size_t kFrames = 4800;
  std::vector<uint8_t> ramp(kFrames * 4);
  for (size_t i = 0; i < kFrames; ++i) {
    const auto left = int16_t(int(i) - 4000);
    const auto right = int16_t(-int(i) + 17);
    std::memcpy(&ramp[i * 4], &left, 2);
    std::memcpy(&ramp[i * 4 + 2], &right, 2);
  }
  ASSERT_EQ(pin->write(ramp), STATUS_PENDING);
  size_t done = 0;
  for (int step = 0; step < 200 && done == 0; ++step) {
    machine.run_for(10ms);
    done += pin->take_done().size();
  }
  EXPECT_EQ(done, 1u);
  EXPECT_EQ(ac3_enable(), 0u) << "PCM leaves the S/PDIF channels as plain audio";
  const std::vector<int32_t> left = machine.device(0).isoch().received_samples(kSpdifEntry, 0);
  const std::vector<int32_t> right = machine.device(0).isoch().received_samples(kSpdifEntry, 1);
  const auto first = std::find(left.begin(), left.end(), int32_t(-4000) * 256);
  ASSERT_NE(first, left.end());
  const size_t at = size_t(first - left.begin());
  ASSERT_GE(left.size(), at + kFrames);
  for (size_t i = 0; i < kFrames; ++i) {
    ASSERT_EQ(left[at + i], (int32_t(i) - 4000) * 256) << i;
    ASSERT_EQ(right[at + i], (-int32_t(i) + 17) * 256) << i;
  }
}

}  // namespace
}  // namespace orvane::midi_test
