// The AC-3 application (see Ac3Session.h): a user process of the machine, through ksapp.
#include "Ac3Session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "kernel/emu/Kernel.h"
#include "kernel/emu/Object.h"
#include "ks/wavecyclic.h"
#include "ksapp/ksapp.h"
#include "sim/Machine.h"
#include "win32/sync.h"

namespace kovasim {

namespace {

constexpr size_t kBurstBytes = 6144;
constexpr size_t kInFlight = 8;
constexpr ULONG kPinsTried = 4;
constexpr uint32_t kRxEntries = 8;

// The RX entry whose ac3_enable the open switched on, as (device, entry).
struct SpdifEntry {
  sim::KovaDevice* device = nullptr;
  uint32_t entry = 0;
};

uint32_t last_enable(const sim::KovaSpdifView& view) {
  return view.ac3_enable_values.empty() ? 0 : view.ac3_enable_values.back();
}

SpdifEntry enabled_entry(sim::Machine& machine) {
  for (const auto& device : machine.devices())
    for (uint32_t e = 0; e < kRxEntries; ++e)
      if (last_enable(device->isoch().spdif_view(e)) != 0) return {device.get(), e};
  return {};
}

bool receiving(sim::Machine& machine) {
  for (const auto& device : machine.devices())
    if (device->isoch().receive_counters(0).packets == 0) return false;
  return !machine.devices().empty();
}

// The 82-byte AC-3 format: 2 channels, 16 bits, 48000 Hz, tag 0x92.
std::vector<uint8_t> ac3_format() {
  KSDATAFORMAT header{82, 0, 4, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF,
                      KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
  const WAVEFORMATEX wave{0x92, 2, 48000, 192000, 4, 16, 0};
  std::vector<uint8_t> out(82);
  std::memcpy(out.data(), &header, sizeof(header));
  std::memcpy(out.data() + sizeof(header), &wave, sizeof(wave));
  return out;
}

}  // namespace

std::vector<uint8_t> ac3_burst(uint32_t index) {
  std::vector<uint8_t> out(kBurstBytes, 0);
  const uint16_t payload = 1792;  // an AC-3 frame of 448 kbit/s
  const uint16_t header[] = {0xF872, 0x4E1F, 0x0001, uint16_t(payload * 8)};
  std::memcpy(out.data(), header, sizeof(header));
  uint32_t x = 0x9E3779B9u * (index + 1);
  for (size_t i = 0; i < payload; ++i) {
    x = x * 1664525u + 1013904223u;
    out[8 + i] = uint8_t(0x10 + (x >> 24) % 0x60);  // never a sync word's byte
  }
  return out;
}

Ac3Report run_ac3(sim::Machine& machine, uint32_t bursts) {
  using namespace std::chrono_literals;
  Ac3Report report;
  report.bursts_requested = bursts;
  // The devices take the host's packets only once the driver's first start filled its history.
  for (int step = 0; step < 100 && !receiving(machine); ++step) machine.run_for(100ms);
  kern::Process& process = machine.create_process("kovasim ac3");
  kern::ProcessScope acting(process);
  std::unique_ptr<ksapp::Filter> filter =
      ksapp::Filter::find_reference(KSCATEGORY_RENDER, "OrvaneFirewireAc3");
  if (filter == nullptr) {
    report.error = "no AC-3 filter (a device with an AC-3 output is needed)";
    return report;
  }
  // The pin that takes AC-3: the one that opens with the AC-3 format.
  const std::vector<uint8_t> format = ac3_format();
  std::unique_ptr<ksapp::Pin> pin;
  DWORD error = 0;
  for (ULONG id = 0; id < kPinsTried && pin == nullptr; ++id)
    pin = ksapp::Pin::open(*filter, id, format, kInFlight, &error);
  if (pin == nullptr) {
    report.error = "the AC-3 pin did not open (Win32 error " + std::to_string(error) + ")";
    return report;
  }
  Sleep(20);
  const SpdifEntry spdif = enabled_entry(machine);
  if (spdif.device != nullptr)
    report.ac3_enable_open = last_enable(spdif.device->isoch().spdif_view(spdif.entry));
  pin->set_state(KSSTATE_RUN);
  auto count = [&report](const std::optional<ksapp::Completion>& done) {
    if (done && done->error == ERROR_SUCCESS) ++report.bursts_sent;
    if (done && done->error == ksapp::Pin::kNeverEnded && report.error.empty())
      report.error = "an AC-3 request never ended";
  };
  for (uint32_t i = 0; i < bursts; ++i) count(pin->write(ac3_burst(i)));
  while (pin->in_flight() != 0) count(pin->wait_oldest());
  Sleep(100);  // the last burst leaves the device's buffer
  pin->set_state(KSSTATE_STOP);
  pin.reset();
  filter.reset();
  Sleep(20);
  if (spdif.device == nullptr) {
    report.error = "no S/PDIF channel was enabled";
    return report;
  }
  const sim::KovaSpdifView view = spdif.device->isoch().spdif_view(spdif.entry);
  report.ac3_enable_closed = last_enable(view);
  report.bursts_whole = view.bursts_whole;
  report.bursts_broken = view.bursts_broken;
  const std::vector<uint8_t> first = ac3_burst(0);
  const auto at = std::search(view.bytes.begin(), view.bytes.end(), first.begin(), first.begin() + 64);
  const size_t start = at == view.bytes.end() ? view.bytes.size() : size_t(at - view.bytes.begin());
  for (uint32_t i = 0; i < report.bursts_sent; ++i) {
    const std::vector<uint8_t> wanted = ac3_burst(i);
    for (size_t b = 0; b < kBurstBytes; ++b) {
      const size_t where = start + size_t(i) * kBurstBytes + b;
      if (where >= view.bytes.size() || view.bytes[where] != wanted[b]) ++report.bytes_mismatched;
    }
  }
  return report;
}

}  // namespace kovasim
