// A Windows audio stream holds the streaming parameters as a locking ASIO session does: with an
// application's render pin running on the audio class driver, each setter the driver refuses
// while a stream is open is traced with its line, sends its one request, and changes nothing in
// the registry, on the devices or in the notifications; the stream keeps running throughout.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio/OrvaneFirewireAudio.h"
#include "facade_machine_fixture.h"
#include "kernel/emu/Io.h"
#include "kernel/emu/Registry.h"
#include "ksapp/ksapp.h"
#include "orvane/Inspect.h"

namespace {

// 24 valid bits in 32-bit containers, stereo, at the bus rate.
std::vector<uint8_t> stereo_format(uint32_t hz) {
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
  f.DataFormat.FormatSize = sizeof f;
  f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  f.WaveFormatExt.Format = {WAVE_FORMAT_EXTENSIBLE, 2, hz, hz * 8, 8, 32, 22};
  f.WaveFormatExt.wValidBitsPerSample = 24;
  f.WaveFormatExt.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
  f.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  const auto* b = reinterpret_cast<const uint8_t*>(&f);
  return {b, b + sizeof f};
}

class FacadeWdmLockTest : public FacadeMachineTest {
 protected:
  ~FacadeWdmLockTest() override {
    if (player_ == nullptr) return;
    kern::ProcessScope scope(*player_);
    pin_.reset();
    filter_.reset();
  }

  // Two "quel"s with the audio class driver, the facade opened and settled.
  void open_two_with_audio() {
    boot_with_serials({1, 2});
    ASSERT_TRUE(NT_SUCCESS(machine->kernel().pnp().install_driver(
        "OrvaneFirewireAudio", orvane::audio::OrvaneFirewireAudioDriverEntry,
        {u"OrvaneFirewire\\CompatibleAudio"})));
    machine->settle();
    facade = NewKovaInterface();
    facade->open(&*sink);
    settle_and_forget();
    bus = facade->get_bus();
    ASSERT_NE(bus, nullptr);
  }
  orvane::BusSnapshot driver_snapshot() {
    return orvane::snapshot_bus(machine->kernel().io().find_driver(kova::kServiceName));
  }
  // An application of its own process opens the audio filter's render pin and runs it, once the
  // bus is quiet; the test thread goes on acting for the library.
  void play_in_another_process() {
    for (int i = 0; i < 100 && (driver_snapshot().busy || driver_snapshot().rate_hz == 0); ++i)
      run_ms(100);
    const uint32_t hz = driver_snapshot().rate_hz;
    ASSERT_NE(hz, 0u);
    player_ = &machine->create_process("player");
    kern::ProcessScope scope(*player_);
    filter_ = ksapp::Filter::find(KSCATEGORY_AUDIO, "");
    ASSERT_NE(filter_, nullptr);
    const std::optional<ULONG> render = filter_->data_pin(KSPIN_DATAFLOW_IN, [](const KSDATARANGE& r) {
      return r.MajorFormat == KSDATAFORMAT_TYPE_AUDIO &&
             r.Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    });
    ASSERT_TRUE(render);
    DWORD error = 0;
    pin_ = ksapp::Pin::open(*filter_, *render, stereo_format(hz), 4, &error);
    ASSERT_NE(pin_, nullptr) << error;
    ASSERT_EQ(pin_->set_state(KSSTATE_RUN), DWORD(ERROR_SUCCESS));
  }
  std::optional<KSSTATE> player_state() {
    kern::ProcessScope scope(*player_);
    return pin_->state();
  }

  // Every value of the driver's service key, by name.
  std::map<std::u16string, std::vector<uint8_t>> service_values() {
    kern::Registry& registry = machine->kernel().registry();
    const std::u16string service = registry.create_service_key("OrvaneFirewire");
    std::map<std::u16string, std::vector<uint8_t>> values;
    for (const std::u16string& name : registry.value_names(service)) {
      const auto value = registry.value(service, name);
      if (value) values[name] = value->data;
    }
    return values;
  }
  // Register writes the host made to any device so far.
  size_t device_writes() {
    size_t writes = 0;
    for (const auto& device : machine->devices())
      for (const sim::RegisterAccess& access : device->log())
        writes += access.kind == sim::RequestKind::kWrite;
    return writes;
  }

  void* bus = nullptr;

 private:
  kern::Process* player_ = nullptr;
  std::unique_ptr<ksapp::Filter> filter_;
  std::unique_ptr<ksapp::Pin> pin_;
};

TEST_F(FacadeWdmLockTest, WhileAnApplicationsStreamRunsEveryLockedSetterIsRefused) {
  open_two_with_audio();
  play_in_another_process();
  pump_until([] { return false; }, 1000);
  sink->take();
  take_trace();
  const BUS_CLIENTS clients = [&] {
    BUS_CLIENTS c{};
    HANDLE handle = CreateFileA("\\\\.\\OrvaneFirewire", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    DWORD bytes = 0;
    EXPECT_TRUE(DeviceIoControl(handle, kova::kIoctlBusClientsGet, nullptr, 0, &c, sizeof c,
                                &bytes, nullptr));
    CloseHandle(handle);
    return c;
  }();
  ASSERT_EQ(clients.wdm_streams, 1u) << "the application's stream holds the parameters";
  ASSERT_EQ(clients.asio_clients, 0u);
  ASSERT_GT(device_writes(), 0u) << "the devices log the host's writes";
  ASSERT_FALSE(service_values().empty());

  const std::vector<LockedSetter> cases = locked_setters(bus);
  for (const LockedSetter& c : cases) {
    SCOPED_TRACE(c.line);
    const uint64_t before = c.get();
    const auto registry_before = service_values();
    const size_t writes_before = device_writes();
    const uint32_t rebuilds_before = driver_snapshot().reconfigurations;
    EXPECT_EQ(codes_sent_by(c.set), std::vector<DWORD>{c.code});
    pump_until([] { return false; }, 1000);
    EXPECT_EQ(take_trace(), std::vector<std::string>{c.line});
    EXPECT_EQ(c.get(), before);
    EXPECT_TRUE(service_values() == registry_before) << "the registry is untouched";
    EXPECT_EQ(device_writes(), writes_before) << "nothing is written to the devices";
    EXPECT_EQ(driver_snapshot().reconfigurations, rebuilds_before);
    EXPECT_FALSE(driver_snapshot().busy);
    EXPECT_TRUE(sink->take().empty());
    EXPECT_EQ(player_state(), KSSTATE_RUN);
  }
}

}  // namespace
