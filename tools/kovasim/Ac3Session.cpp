// The AC-3 application (see Ac3Session.h): a user process of the machine, through ksapp.
#include "Ac3Session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "Ac3Stretches.h"
#include "kernel/emu/Io.h"
#include "kernel/emu/Kernel.h"
#include "kernel/emu/Object.h"
#include "kova/interface.h"
#include "ks/wavecyclic.h"
#include "orvane/Inspect.h"
#include "sim/Machine.h"
#include "win32/sync.h"

namespace kovasim {

namespace {

constexpr size_t kBurstBytes = 6144;
constexpr ULONG kPinsTried = 4;
constexpr uint32_t kRxEntries = 8;
// The driver's device states: streaming, and left without its streams.
constexpr uint32_t kStateActive = 1;
constexpr uint32_t kStateWithoutStreams = 2;

// The RX entry whose ac3_enable the open switched on, as (device, entry).
struct SpdifEntry {
  sim::KovaDevice* device = nullptr;
  uint32_t entry = 0;
};

uint32_t last_enable(const sim::KovaSpdifView& view) {
  return view.ac3_enable_values.empty() ? 0 : view.ac3_enable_values.back();
}

// How many values each RX entry's ac3_enable took so far, device by device.
std::vector<size_t> enable_counts(sim::Machine& machine) {
  std::vector<size_t> counts;
  for (const auto& device : machine.devices())
    for (uint32_t e = 0; e < kRxEntries; ++e)
      counts.push_back(device->isoch().spdif_view(e).ac3_enable_values.size());
  return counts;
}

// The entry an open switched on: one whose ac3_enable took a new value that is not 0 (a device
// that left keeps the value it had).
SpdifEntry enabled_entry(sim::Machine& machine, const std::vector<size_t>& before) {
  size_t i = 0;
  for (const auto& device : machine.devices())
    for (uint32_t e = 0; e < kRxEntries; ++e, ++i) {
      const sim::KovaSpdifView view = device->isoch().spdif_view(e);
      const size_t was = i < before.size() ? before[i] : 0;
      if (view.ac3_enable_values.size() > was && last_enable(view) != 0) return {device.get(), e};
    }
  return {};
}

sim::KovaDevice* simulated(sim::Machine& machine, uint64_t guid) {
  for (const auto& device : machine.devices())
    if (device->guid() == guid) return device.get();
  return nullptr;
}

// Whether every device the driver streams to takes the host's packets. A device the bus refused
// bandwidth has no talk stream and never will: it does not hold the bursts up.
bool receiving(sim::Machine& machine, const orvane::BusSnapshot& bus,
               const std::vector<orvane::DeviceSnapshot>& table) {
  bool any = false;
  for (const orvane::StreamSnapshot& stream : bus.streams) {
    if (stream.kind != "talk") continue;
    const auto record = std::find_if(table.begin(), table.end(),
                                     [&](const auto& d) { return d.slot == stream.slot; });
    sim::KovaDevice* device =
        record == table.end() ? nullptr : simulated(machine, record->guid);
    if (device == nullptr || device->isoch().receive_counters(stream.entry).packets == 0)
      return false;
    any = true;
  }
  return any;
}

bool has_ac3_output(const sim::KovaDevice& device) {
  return std::any_of(device.model().layout.rx.begin(), device.model().layout.rx.end(),
                     [](const sim::KovaStream& entry) { return entry.ac3_caps != 0; });
}

// Why no AC-3 filter is there: no device with an AC-3 output streams, and when each one was left
// without its streams (the bus had no bandwidth for them), that is said (the filter lives on a
// device that streams).
std::string no_filter_reason(sim::Machine& machine,
                             const std::vector<orvane::DeviceSnapshot>& table) {
  bool without_streams = false;
  for (const orvane::DeviceSnapshot& d : table) {
    const sim::KovaDevice* device = simulated(machine, d.guid);
    if (device == nullptr || !has_ac3_output(*device)) continue;
    if (d.state == kStateActive)
      return "no AC-3 filter, though a device with an AC-3 output streams";
    if (d.state != kStateWithoutStreams)
      return "no AC-3 filter: no device with an AC-3 output streams";
    without_streams = true;
  }
  if (!without_streams) return "no AC-3 filter (a device with an AC-3 output is needed)";
  const uint64_t refused = machine.bus().isoch_counters().bandwidth_refused;
  std::string reason =
      "no AC-3 filter: every device with an AC-3 output was left without its streams (state 2)";
  if (refused != 0)
    reason += ", the bus having refused " + std::to_string(refused) +
              " isochronous bandwidth request(s)";
  return reason;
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

Ac3Session::Ac3Session(sim::Machine& machine, uint32_t bursts)
    : machine_(machine),
      process_(machine.create_process("kovasim ac3")),
      origin_(machine.now()),
      requested_(bursts) {
  report_.bursts_requested = bursts;
}

Ac3Session::~Ac3Session() {
  finish();
}

double Ac3Session::seconds() const {
  return double(machine_.now() - origin_) / 1e7;
}

bool Ac3Session::try_start() {
  if (running()) return true;
  if (finished_ || gave_up()) return false;
  kern::ProcessScope acting(process_);
  listen();
  PDRIVER_OBJECT driver = machine_.kernel().io().find_driver(kova::kServiceName);
  const orvane::BusSnapshot bus = orvane::snapshot_bus(driver);
  const std::vector<orvane::DeviceSnapshot> table = orvane::snapshot_devices(driver);
  // The devices take the host's packets only once the driver's first start filled its history.
  if (bus.busy || bus.rate_hz == 0 || bus.streams.empty() ||
      !std::all_of(bus.streams.begin(), bus.streams.end(),
                   [](const auto& stream) { return stream.started; }) ||
      !receiving(machine_, bus, table))
    return false;
  filter_ = ksapp::Filter::find_reference(KSCATEGORY_RENDER, "OrvaneFirewireAc3");
  if (filter_ == nullptr) {
    // Once it played, a filter missing is a device not back yet.
    if (!opened_once_) report_.error = no_filter_reason(machine_, table);
    return false;
  }
  // The pin that takes AC-3: the one that opens with the AC-3 format.
  const std::vector<uint8_t> format = ac3_format();
  const std::vector<size_t> enables = enable_counts(machine_);
  DWORD error = 0;
  for (ULONG id = 0; id < kPinsTried && pin_ == nullptr; ++id)
    pin_ = ksapp::Pin::open(*filter_, id, format, kInFlight, &error);
  if (pin_ == nullptr) {
    filter_.reset();
    if (!opened_once_)
      report_.error = "the AC-3 pin did not open (Win32 error " + std::to_string(error) + ")";
    return false;
  }
  Sleep(20);
  Opening opening;
  const SpdifEntry spdif = enabled_entry(machine_, enables);
  opening.device = spdif.device;
  opening.entry = spdif.entry;
  if (spdif.device != nullptr) {
    const sim::KovaSpdifView view = spdif.device->isoch().spdif_view(spdif.entry);
    report_.ac3_enable_open = last_enable(view);
    opening.view_from = view.bytes.size();
  }
  opening.first = next_;
  if (pin_->set_state(KSSTATE_RUN) != ERROR_SUCCESS) {
    close_pin();
    if (!opened_once_) report_.error = "the AC-3 pin did not run";
    return false;
  }
  if (opened_once_ && !report_.interruptions.empty() && report_.interruptions.back().to_s < 0)
    report_.interruptions.back().to_s = seconds();
  openings_.push_back(opening);
  opened_once_ = true;
  filter_path_ = filter_->path();
  rate_hz_ = bus.rate_hz;
  rate_checked_ = machine_.now();
  waiting_since_ = -1;
  return true;
}

void Ac3Session::listen() {
  if (watch_ == nullptr)
    watch_ = std::make_unique<InterfaceWatch>(KSCATEGORY_RENDER, "kovasim ac3");
  for (const InterfaceWatch::Notice& notice : watch_->take())
    if (!notice.arrived && running() && same_path(notice.path, filter_path_))
      interrupt("the AC-3 filter went");
}

void Ac3Session::count(const std::optional<ksapp::Completion>& done) {
  if (!done) return;
  if (done->error == ksapp::Pin::kNeverEnded) {
    if (report_.error.empty()) report_.error = "an AC-3 request never ended";
    return;
  }
  if (failed_) return;  // what follows a failed burst is not played in order
  if (done->error != ERROR_SUCCESS) {
    failed_ = true;
    failure_ = done->error;
    return;
  }
  ++report_.bursts_sent;
  ++openings_.back().completed;
}

void Ac3Session::step() {
  if (!running()) return;
  kern::ProcessScope acting(process_);
  listen();
  if (!running()) return;
  if (machine_.now() - rate_checked_ >= kRateCheck100ns) {
    rate_checked_ = machine_.now();
    const orvane::BusSnapshot bus =
        orvane::snapshot_bus(machine_.kernel().io().find_driver(kova::kServiceName));
    if (bus.rate_hz != 0 && bus.rate_hz != rate_hz_)
      return interrupt("the bus rate changed to " + std::to_string(bus.rate_hz) + " Hz");
  }
  if (failed_)
    return interrupt("a request failed (Win32 error " + std::to_string(failure_) + ")");
  if (!report_.error.empty()) return close_pin();
  if (next_ < requested_ && pin_->in_flight() < kInFlight) {
    count(pin_->write(ac3_burst(next_)));
    ++next_;
    return;
  }
  if (pin_->in_flight() != 0) {
    // The oldest is waited for in short steps, so that the filter going is heard meanwhile.
    if (waiting_since_ < 0) waiting_since_ = machine_.now();
    if (pin_->oldest_done(10)) {
      count(pin_->wait_oldest());
      waiting_since_ = -1;
    } else if (machine_.now() - waiting_since_ > kRequestLimit100ns) {
      char line[128];
      std::snprintf(line, sizeof line,
                    "AC-3 requests in flight did not end within %lld s of machine time (at %.3f s)",
                    static_cast<long long>(kRequestLimit100ns / 10'000'000), seconds());
      report_.error = line;
      close_pin();
    }
    return;
  }
  played_all();
}

// The pin closes (what it holds ends with it) and opens again once the filter is back, with the
// first burst that did not come back played.
void Ac3Session::interrupt(const std::string& cause) {
  report_.interruptions.push_back({seconds(), -1, cause});
  Opening& opening = openings_.back();
  opening.interrupted = true;
  close_pin();
  next_ = opening.first + opening.completed;
  failed_ = false;
}

void Ac3Session::close_pin() {
  pin_.reset();
  filter_.reset();
}

// The last burst leaves the device's buffer; the close switches the S/PDIF entry off again.
void Ac3Session::played_all() {
  while (running() && pin_->in_flight() != 0) count(pin_->wait_oldest());
  Sleep(100);
  if (running()) pin_->set_state(KSSTATE_STOP);
  close_pin();
  Sleep(20);
  done_ = true;
  const Opening& last = openings_.back();
  if (last.device != nullptr)
    report_.ac3_enable_closed = last_enable(last.device->isoch().spdif_view(last.entry));
}

void Ac3Session::finish() {
  if (finished_) return;
  finished_ = true;
  kern::ProcessScope acting(process_);
  if (running()) played_all();
  watch_.reset();
  judge();
}

void Ac3Session::judge() {
  std::set<std::pair<sim::KovaDevice*, uint32_t>> entries;
  for (const Opening& opening : openings_) {
    if (opening.device == nullptr) {
      if (opening.completed != 0 && report_.error.empty())
        report_.error = "no S/PDIF channel was enabled";
      continue;
    }
    entries.insert({opening.device, opening.entry});
    const sim::KovaSpdifView view = opening.device->isoch().spdif_view(opening.entry);
    const Ac3StretchCheck check = check_ac3_stretch(view.bytes, opening.view_from, opening.first,
                                                    opening.completed, opening.interrupted,
                                                    ac3_burst);
    report_.bytes_mismatched += check.bytes_mismatched;
    report_.bursts_cut += check.bursts_cut;
  }
  for (const auto& [device, entry] : entries) {
    const sim::KovaSpdifView view = device->isoch().spdif_view(entry);
    report_.bursts_whole += view.bursts_whole;
    report_.bursts_broken += view.bursts_broken;
  }
}

}  // namespace kovasim
