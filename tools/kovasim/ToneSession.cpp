// The tone application (see ToneSession.h).
#include "ToneSession.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <set>

#include "SpeakerSpan.h"
#include "ToneAnalysis.h"
#include "kernel/emu/Io.h"
#include "kernel/emu/Kernel.h"
#include "kova/interface.h"
#include "orvane/Inspect.h"
#include "sim/Machine.h"
#include "win32/sync.h"

namespace kovasim {

namespace {

constexpr uint32_t kBytesPerSample = 4;  // 24 valid bits in a 32-bit container

std::vector<uint8_t> stereo_format(uint32_t hz) {
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
  f.DataFormat.FormatSize = sizeof f;
  f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  const auto align = USHORT(kBytesPerSample * ToneSession::kChannels);
  f.WaveFormatExt.Format = {WAVE_FORMAT_EXTENSIBLE, USHORT(ToneSession::kChannels), hz,
                            hz * align, align, USHORT(kBytesPerSample * 8), 22};
  f.WaveFormatExt.wValidBitsPerSample = 24;
  f.WaveFormatExt.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
  f.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  const auto* b = reinterpret_cast<const uint8_t*>(&f);
  return {b, b + sizeof f};
}

// The first pin of `filter` that carries wave data in direction `flow`.
std::optional<ULONG> wave_pin(const ksapp::Filter& filter, KSPIN_DATAFLOW flow) {
  return filter.data_pin(flow, [](const KSDATARANGE& range) {
    return range.MajorFormat == KSDATAFORMAT_TYPE_AUDIO &&
           range.Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  });
}

// The devices the first kChannels render channels are routed to.
uint32_t render_devices(const orvane::BusSnapshot& bus) {
  std::set<uint32_t> slots;
  for (size_t c = 0; c < ToneSession::kChannels && c < bus.render_routes.size(); ++c)
    for (const orvane::StreamSnapshot& s : bus.streams)
      if (s.kind == "talk" && s.index == bus.render_routes[c].stream) slots.insert(s.slot);
  return uint32_t(slots.size());
}

}  // namespace

int32_t tone_sample(double hz, uint32_t rate_hz, uint32_t channel, uint64_t frame) {
  // Frame 0 is not silent, so the first frame back is plain to see.
  const double phase = 2 * std::numbers::pi * hz * double(frame) / double(rate_hz) + 0.4 +
                       double(channel) * std::numbers::pi / 2;
  return int32_t(std::lround(0.5 * 8388607.0 * std::sin(phase)));
}

bool ToneReport::ok() const {
  return error.empty() && found && glitches == 0 && std::abs(frequency_hz - hz) <= 0.01;
}

ToneSession::ToneSession(sim::Machine& machine, double hz)
    : machine_(machine), process_(machine.create_process("kovasim tone")) {
  report_.hz = hz;
}

ToneSession::~ToneSession() {
  finish();
}

bool ToneSession::try_start() {
  if (running()) return true;
  if (finished_ || !report_.error.empty()) return false;
  const orvane::BusSnapshot bus =
      orvane::snapshot_bus(machine_.kernel().io().find_driver(kova::kServiceName));
  // The pins may run before the streams do: their data flows once the streams start.
  if (bus.busy || bus.rate_hz == 0) return false;
  kern::ProcessScope acting(process_);
  if (!spanned_) {
    // A map set rebuilds the child node: the pins open once the bus is quiet again and both
    // maps read back as set. A map that does not take after a few sets is left as it is.
    spanned_ = machine_.devices().size() < 2;
    if (!spanned_) {
      const SpanStep step = span_second_device();
      if (step == SpanStep::kChanged) ++span_changes_;
      spanned_ = step == SpanStep::kDone || span_changes_ > kMaxSpanChanges;
      if (!spanned_) return false;
    }
  }
  filter_ = ksapp::Filter::find(KSCATEGORY_AUDIO, "");
  if (filter_ == nullptr) return false;
  const auto render_id = wave_pin(*filter_, KSPIN_DATAFLOW_IN);
  const auto capture_id = wave_pin(*filter_, KSPIN_DATAFLOW_OUT);
  if (!render_id || !capture_id) {
    report_.error = "the audio filter has no wave pin each way";
    filter_.reset();
    return false;
  }
  const std::vector<uint8_t> format = stereo_format(bus.rate_hz);
  DWORD error = 0;
  auto render = ksapp::Pin::open(*filter_, *render_id, format, kInFlight, &error);
  auto capture = render ? ksapp::Pin::open(*filter_, *capture_id, format, kInFlight, &error)
                        : nullptr;
  if (!capture || capture->set_state(KSSTATE_RUN) != ERROR_SUCCESS ||
      render->set_state(KSSTATE_RUN) != ERROR_SUCCESS) {
    report_.error = "the pins could not be opened and run (Win32 error " +
                    std::to_string(error) + ")";
    capture.reset();
    render.reset();
    filter_.reset();
    return false;
  }
  report_.rate_hz = bus.rate_hz;
  report_.streams = render_devices(bus);
  frames_per_buffer_ = bus.rate_hz / 100;
  back_.assign(kChannels, SampleRecord(report_.hz / bus.rate_hz));
  render_ = std::move(render);
  capture_ = std::move(capture);
  keep_reading();
  return true;
}

void ToneSession::wrote(const std::optional<ksapp::Completion>& done) {
  if (done && done->error == ERROR_SUCCESS)
    report_.frames_out += done->data_used / (kBytesPerSample * kChannels);
}

void ToneSession::read(const std::optional<ksapp::Completion>& done) {
  if (!done || done->error != ERROR_SUCCESS) return;
  const size_t frames = done->data.size() / (kBytesPerSample * kChannels);
  report_.frames_in += frames;
  for (size_t f = 0; f < frames; ++f)
    for (uint32_t c = 0; c < kChannels; ++c) {
      int32_t s = 0;
      std::memcpy(&s, &done->data[(f * kChannels + c) * kBytesPerSample], sizeof s);
      back_[c].push_back(s >> 8);
    }
  read_at_.emplace_back(back_[0].size(), machine_.now());
}

double ToneSession::measured_seconds() const {
  // From the first frame back that is not silent.
  if (report_.rate_hz == 0 || back_.empty() || back_[0].first_loud() >= back_[0].size()) return 0;
  return double(back_[0].size() - back_[0].first_loud()) / report_.rate_hz;
}

void ToneSession::step() {
  if (!running()) return;
  kern::ProcessScope acting(process_);
  std::vector<uint8_t> data(size_t(frames_per_buffer_) * kChannels * kBytesPerSample);
  for (uint32_t f = 0; f < frames_per_buffer_; ++f, ++frame_)
    for (uint32_t c = 0; c < kChannels; ++c) {
      const int32_t s = tone_sample(report_.hz, report_.rate_hz, c, frame_) * 256;
      std::memcpy(&data[(size_t(f) * kChannels + c) * kBytesPerSample], &s, sizeof s);
    }
  // Neither side waits on the other: the write's turn comes when one is back, and the machine
  // clock moves a millisecond at a time meanwhile.
  while (render_->in_flight() == kInFlight) {
    wrote(render_->take_done());
    keep_reading();
    if (render_->in_flight() == kInFlight) Sleep(1);
  }
  written_.push_back(machine_.now());
  wrote(render_->write(data));
}

void ToneSession::keep_reading() {
  // Reads are collected as they come back and kept four deep whatever the writes waited for, so
  // the capture pin never runs out of buffers.
  while (auto done = capture_->take_done()) read(done);
  while (capture_->in_flight() < kInFlight)
    read(capture_->read(frames_per_buffer_ * kChannels * kBytesPerSample));
}

void ToneSession::finish() {
  if (finished_) return;
  finished_ = true;
  if (running()) {
    kern::ProcessScope acting(process_);
    while (render_->in_flight()) {
      wrote(render_->wait_oldest());
      keep_reading();
    }
    // What is still on its way back: a tenth of a second is more than the round trip.
    for (int i = 0; i < 10; ++i)
      read(capture_->read(frames_per_buffer_ * kChannels * kBytesPerSample));
    while (capture_->in_flight()) read(capture_->wait_oldest());
    render_->set_state(KSSTATE_STOP);
    capture_->set_state(KSSTATE_STOP);
    render_.reset();
    capture_.reset();
    filter_.reset();
    analyse();
  }
}

void ToneSession::analyse() {
  report_.found = !back_.empty();
  for (uint32_t c = 0; c < back_.size(); ++c) {
    const ToneFit fit = fit_tone(back_[c], report_.rate_hz, report_.hz);
    report_.found = report_.found && fit.found;
    report_.glitches += fit.glitches;
    if (c != 0) continue;
    report_.frequency_hz = fit.frequency_hz;
    report_.level_dbfs = fit.level_dbfs;
    if (fit.found && !written_.empty()) {
      // The round trip as the application sees it, away from the start: the first frame of the
      // middle write, from the write being sent to the read holding it being back.
      const size_t middle = written_.size() / 2;
      const size_t at = fit.first + middle * frames_per_buffer_;
      for (const auto& [kept, when] : read_at_)
        if (kept > at) {
          report_.latency_ms = double(when - written_[middle]) / 1e4;
          break;
        }
    }
  }
  back_.clear();
}

}  // namespace kovasim
