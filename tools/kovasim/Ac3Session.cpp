// The AC-3 application (see Ac3Session.h). It drives the filter through the port class's
// kernel-side client, from the machine's own thread.
#include "Ac3Session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "ks/emu/WaveFilter.h"
#include "sim/Machine.h"

namespace kovasim {

namespace {

constexpr size_t kBurstBytes = 6144;
constexpr uint32_t kInFlight = 16;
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

std::vector<uint8_t> intersected(ks::WaveFilter& filter, ULONG pin) {
  KSDATARANGE range{sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                    KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
  std::vector<uint8_t> bytes(sizeof(range));
  std::memcpy(bytes.data(), &range, sizeof(range));
  std::vector<uint8_t> result;
  ULONG size = 0;
  if (filter.intersect(pin, bytes, 0, &result, &size) != STATUS_BUFFER_OVERFLOW) return {};
  if (filter.intersect(pin, bytes, size, &result, &size) != STATUS_SUCCESS) return {};
  result.resize(size);
  return result;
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
  std::optional<ks::WaveFilter> filter;
  for (ks::WaveFilter& f : ks::WaveFilter::find(KSCATEGORY_RENDER))
    if (f.name() == u"OrvaneFirewireAc3") filter.emplace(std::move(f));
  if (!filter) {
    report.error = "no AC-3 filter (a device with an AC-3 output is needed)";
    return report;
  }
  // The pin that takes AC-3: the one whose intersection answers for an AC-3 range.
  ULONG pin_id = 0;
  std::vector<uint8_t> format;
  const PCFILTER_DESCRIPTOR* descriptor = filter->descriptor();
  for (ULONG p = 0; descriptor != nullptr && p < descriptor->PinCount && format.empty(); ++p) {
    format = intersected(*filter, p);
    pin_id = p;
  }
  if (format.empty()) {
    report.error = "the AC-3 filter offered no format";
    return report;
  }
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  ks::WavePortPinPtr pin = filter->open_pin(pin_id, format, &status);
  if (!pin) {
    char text[64];
    std::snprintf(text, sizeof text, "the AC-3 pin did not open (0x%08X)", unsigned(status));
    report.error = text;
    return report;
  }
  machine.run_for(20ms);
  const SpdifEntry spdif = enabled_entry(machine);
  if (spdif.device != nullptr)
    report.ac3_enable_open = last_enable(spdif.device->isoch().spdif_view(spdif.entry));
  pin->set_state(KSSTATE_RUN);
  uint32_t written = 0;
  uint32_t in_flight = 0;
  for (int idle = 0; report.bursts_sent < bursts && idle < 200;) {
    while (written < bursts && in_flight < kInFlight && pin->write(ac3_burst(written)) == STATUS_PENDING) {
      ++written;
      ++in_flight;
    }
    machine.run_for(10ms);
    const std::vector<ks::WaveWriteDone> done = pin->take_done();
    idle = done.empty() ? idle + 1 : 0;
    for (const ks::WaveWriteDone& d : done) {
      --in_flight;
      if (d.status == STATUS_SUCCESS) ++report.bursts_sent;
    }
  }
  machine.run_for(100ms);  // the last burst leaves the device's buffer
  pin->set_state(KSSTATE_STOP);
  pin.reset();
  machine.run_for(20ms);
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
