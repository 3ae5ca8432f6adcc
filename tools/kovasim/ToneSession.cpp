// The tone application (see ToneSession.h).
#include "ToneSession.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <set>
#include <utility>

#include "SpeakerSpan.h"
#include "ToneStretches.h"
#include "ToneAnalysis.h"
#include "kernel/emu/Io.h"
#include "kernel/emu/Kernel.h"
#include "kova/interface.h"
#include "orvane/Inspect.h"
#include "sim/Machine.h"
#include "win32/sync.h"
#include "win32/thread.h"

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
  return error.empty() && found && glitches == 0 && dropouts == 0 &&
         std::abs(frequency_hz - hz) <= 0.01 && skewed_channels() == 0;
}

ToneSession::ToneSession(sim::Machine& machine, double hz)
    : machine_(machine), process_(machine.create_process("kovasim tone")), origin_(machine.now()) {
  report_.hz = hz;
  report_.queue_ms = uint32_t(kInFlight * kBufferMs);
}

ToneSession::~ToneSession() {
  finish();
}

double ToneSession::seconds() const {
  return double(machine_.now() - origin_) / 1e7;
}

bool ToneSession::try_start() {
  if (running()) return true;
  if (finished_ || !report_.error.empty()) return false;
  kern::ProcessScope acting(process_);
  listen();
  const orvane::BusSnapshot bus =
      orvane::snapshot_bus(machine_.kernel().io().find_driver(kova::kServiceName));
  // The pins may run before the streams do: their data flows once the streams start.
  if (bus.busy || bus.rate_hz == 0) return false;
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
    filter_.reset();
    // A filter can be seen before its pins are there (a device still coming up on a busy
    // host): it is looked at again on the next step, and said at the end if it never had them.
    if (!opened_once_) unopened_why_ = "the audio filter has no wave pin each way";
    return false;
  }
  const std::vector<uint8_t> format = stereo_format(bus.rate_hz);
  DWORD error = 0;
  auto render = ksapp::Pin::open(*filter_, *render_id, format, kInFlight, &error);
  auto capture = render ? ksapp::Pin::open(*filter_, *capture_id, format, kInFlight, &error)
                        : nullptr;
  if (!capture || capture->set_state(KSSTATE_RUN) != ERROR_SUCCESS ||
      render->set_state(KSSTATE_RUN) != ERROR_SUCCESS) {
    capture.reset();
    render.reset();
    filter_.reset();
    if (!opened_once_)
      report_.error = "the pins could not be opened and run (Win32 error " +
                      std::to_string(error) + ")";
    return false;
  }
  if (report_.rate_hz == 0) report_.rate_hz = bus.rate_hz;
  report_.streams = render_devices(bus);
  if (back_.empty()) back_.assign(kChannels, SampleRecord(report_.hz / bus.rate_hz));
  if (opened_once_) {
    // Back after an interruption: a stretch of its own begins here.
    breaks_.push_back(back_[0].size());
    if (!report_.interruptions.empty() && report_.interruptions.back().to_s < 0)
      report_.interruptions.back().to_s = seconds();
  }
  opens_.push_back({back_[0].size(), bus.rate_hz, written_.size()});
  rate_hz_ = bus.rate_hz;
  frames_per_buffer_ = bus.rate_hz / (1000 / kBufferMs);
  filter_path_ = filter_->path();
  rate_checked_ = machine_.now();
  opened_once_ = true;
  waiting_since_ = -1;
  render_ = std::move(render);
  capture_ = std::move(capture);
  // As an audio application streams: from a time-critical thread, so that other programs on a
  // busy host do not leave its pins without buffers.
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  keep_reading();
  return true;
}

void ToneSession::listen() {
  if (watch_ == nullptr)
    watch_ = std::make_unique<InterfaceWatch>(KSCATEGORY_AUDIO, "kovasim tone");
  for (const InterfaceWatch::Notice& notice : watch_->take())
    if (!notice.arrived && running() && same_path(notice.path, filter_path_))
      interrupt("the audio filter went");
}

void ToneSession::interrupt(const std::string& cause) {
  report_.interruptions.push_back({seconds(), -1, cause});
  close_pins();
  // The map may have been lost with a device: it is looked at again before the pins reopen.
  spanned_ = false;
  span_changes_ = 0;
}

void ToneSession::close_pins() {
  // What the pins still hold ends with the close (ksapp bounds the wait): it is not kept.
  render_.reset();
  capture_.reset();
  filter_.reset();
}

void ToneSession::wrote(const std::optional<ksapp::Completion>& done) {
  if (!done) return;
  if (done->error == ksapp::Pin::kNeverEnded) note_stuck("render");
  if (done->error == ERROR_SUCCESS)
    report_.frames_out += done->data_used / (kBytesPerSample * kChannels);
  else if (failed_error_ == 0)
    failed_error_ = done->error;
}

void ToneSession::read(const std::optional<ksapp::Completion>& done) {
  if (!done) return;
  if (done->error == ksapp::Pin::kNeverEnded) note_stuck("capture");
  if (done->error != ERROR_SUCCESS) {
    if (failed_error_ == 0) failed_error_ = done->error;
    return;
  }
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
  listen();
  if (!running()) return;
  // A changed bus rate leaves the pins playing at the old one: an application reopens.
  if (machine_.now() - rate_checked_ >= kRateCheck100ns) {
    rate_checked_ = machine_.now();
    const orvane::BusSnapshot bus =
        orvane::snapshot_bus(machine_.kernel().io().find_driver(kova::kServiceName));
    if (bus.rate_hz != 0 && bus.rate_hz != rate_hz_)
      return interrupt("the bus rate changed to " + std::to_string(bus.rate_hz) + " Hz");
  }
  // Neither side waits on the other: the write's turn comes when one is back. Meanwhile a step
  // waits for either pin's oldest request, as long as the other applications can spare (see
  // set_wait_limit). A request that never ends fails the run.
  if (render_->in_flight() == kInFlight) {
    wrote(render_->take_done());
    keep_reading();
  }
  if (render_->in_flight() == kInFlight && failed_error_ == 0) {
    if (waiting_since_ < 0) waiting_since_ = machine_.now();
    if (machine_.now() - waiting_since_ > kRequestLimit100ns) return give_up("render");
    wait_for_either();
    return;
  }
  waiting_since_ = -1;
  // A request that failed (the stream failed under the pin, or its device went) ends the pins'
  // run: the application closes them and opens them again once the driver is back.
  if (failed_error_ != 0) {
    const DWORD error = std::exchange(failed_error_, 0);
    return interrupt("a request failed (Win32 error " + std::to_string(error) + ")");
  }
  std::vector<uint8_t> data(size_t(frames_per_buffer_) * kChannels * kBytesPerSample);
  for (uint32_t f = 0; f < frames_per_buffer_; ++f, ++frame_)
    for (uint32_t c = 0; c < kChannels; ++c) {
      const int32_t s = tone_sample(report_.hz, rate_hz_, c, frame_) * 256;
      std::memcpy(&data[(size_t(f) * kChannels + c) * kBytesPerSample], &s, sizeof s);
    }
  written_.push_back(machine_.now());
  wrote(render_->write(data));
}

void ToneSession::wait_for_either() {
  // Woken by whichever pin's oldest request comes back first, as an application waits on its
  // overlapped requests, rather than looking every millisecond.
  HANDLE events[2];
  DWORD count = 0;
  for (const auto* pin : {render_.get(), capture_.get()})
    if (HANDLE event = pin->oldest_event()) events[count++] = event;
  if (count == 0) {
    Sleep(wait_limit_ms_);
    return;
  }
  WaitForMultipleObjects(count, events, FALSE, wait_limit_ms_);
}

void ToneSession::keep_reading() {
  // Reads are collected as they come back and kept kInFlight deep whatever the writes waited for, so
  // the capture pin never runs out of buffers.
  while (auto done = capture_->take_done()) read(done);
  while (capture_->in_flight() < kInFlight)
    read(capture_->read(frames_per_buffer_ * kChannels * kBytesPerSample));
}

// A request ksapp gave up on while the pins were closing.
// Render requests still held at the end far longer than the queue lasts, on pins that had played:
// the sound stopped before the run ended (the stream under the pins was rebuilt, say), though no
// request failed, and the silence after the last frames back looks like the tone's end. A dropout,
// with its times. (A hold within the run shows as silence between stretches.)
void ToneSession::note_held(int64_t since) {
  if (since < 0 || !played() || machine_.now() - since <= kHeldLimit100ns) return;
  ++report_.dropouts;
  report_.interruptions.push_back(
      {double(since - origin_) / 1e7, seconds(), "the render requests were held"});
}
bool ToneSession::played() const {
  if (back_.empty() || opens_.empty()) return false;
  const SampleRecord& channel0 = back_[0];
  return channel0.first_loud() < channel0.size() && channel0.end_loud() > opens_.back().frame;
}
void ToneSession::note_stuck(const char* side) {
  if (report_.stuck) return;
  report_.stuck = true;
  if (report_.error.empty())
    report_.error = std::string("a ") + side + " request never ended (at " +
                    std::to_string(seconds()) + " s)";
}

// The pins are closed without waiting for what is in flight (ksapp bounds what it waits for),
// and the session ends with the failure.
void ToneSession::give_up(const char* side) {
  char line[160];
  std::snprintf(line, sizeof line,
                "%s requests in flight did not end within %lld s of machine time (at %.3f s)",
                side, static_cast<long long>(kRequestLimit100ns / 10'000'000), seconds());
  report_.error = line;
  report_.stuck = true;
  close_pins();
}

void ToneSession::finish() {
  if (finished_) return;
  finished_ = true;
  kern::ProcessScope acting(process_);
  if (running()) {
    drained_ = true;
    const int64_t held_since = waiting_since_ >= 0 ? waiting_since_ : machine_.now();
    for (bool first = true; render_->in_flight(); first = false) {
      wrote(render_->wait_oldest());
      if (first && failed_error_ == 0) note_held(held_since);
      keep_reading();
    }
    // What is still on its way back: a tenth of a second is more than the round trip.
    for (int i = 0; i < 10; ++i)
      read(capture_->read(frames_per_buffer_ * kChannels * kBytesPerSample));
    while (capture_->in_flight()) read(capture_->wait_oldest());
    render_->set_state(KSSTATE_STOP);
    capture_->set_state(KSSTATE_STOP);
    close_pins();
  }
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);  // the analysis is no stream
  if (!opened_once_ && report_.error.empty()) report_.error = unopened_why_;
  watch_.reset();
  analyse();
}

// Machine time (s from the session's start) at which frame `frame` of what came back was
// captured, as near as the reads tell: the read holding it ended with its last frame.
double ToneSession::frame_time(size_t frame) const {
  for (const auto& [kept, when] : read_at_)
    if (kept > frame)
      return double(when - origin_) / 1e7 - double(kept - 1 - frame) / rate_at(frame);
  return seconds();
}

void ToneSession::analyse() {
  if (back_.empty()) return;
  // The record is read pass by pass, never decoded whole: a long run's analysis takes no more
  // memory than its recording.
  // Silence on every channel is a dropout (a fault, reported with its time and length), a buffer
  // of it or less: data late for a moment would otherwise show only as glitches, or none when the
  // stream kept its time. Each stretch between dropouts and reopenings is judged on its own.
  const std::vector<SampleSpan> stretches = tone_stretches(back_, kSilenceFrames, breaks_);
  report_.stretches = uint32_t(stretches.size());
  bool all_found = true;
  size_t longest = 0;
  for (size_t i = 0; i < stretches.size(); ++i) {
    const SampleSpan& span = stretches[i];
    // A dropout between stretches that no reopening explains is an interruption of its own.
    if (i != 0) {
      const bool reopened = std::any_of(breaks_.begin(), breaks_.end(), [&](size_t b) {
        return b > stretches[i - 1].end - 1 && b <= span.begin;
      });
      if (!reopened) {
        ++report_.dropouts;
        const double from = frame_time(stretches[i - 1].end);
        const size_t frames = span.begin - stretches[i - 1].end;
        report_.interruptions.push_back(
            {from, from + double(frames) / rate_at(span.begin), "silence came back", frames});
      }
    }
    const uint32_t rate = rate_at(span.begin);
    if (span.size() < size_t(rate) / 5) continue;  // too short to judge
    ++report_.stretches_judged;
    for (uint32_t c = 0; c < back_.size(); ++c) {
      const ToneFit fit = fit_tone(back_[c], span.begin, span.end, rate, report_.hz);
      all_found = all_found && fit.found;
      report_.glitches += fit.glitches;
      if (c != 0 || span.size() <= longest) continue;
      longest = span.size();
      report_.frequency_hz = fit.frequency_hz;
      report_.level_dbfs = fit.level_dbfs;
    }
  }
  std::sort(report_.interruptions.begin(), report_.interruptions.end(),
            [](const Interruption& a, const Interruption& b) { return a.from_s < b.from_s; });
  report_.found = report_.stretches_judged != 0 && all_found;
  if (!stretches.empty()) latency(back_[0], stretches.back());
  if (!stretches.empty()) skews(stretches.back());
  back_.clear();
}

uint32_t ToneSession::rate_at(size_t frame) const {
  uint32_t rate = report_.rate_hz;
  for (const Open& open : opens_)
    if (open.frame <= frame) rate = open.rate_hz;
  return rate;
}

// The round trip as the application sees it, away from the start: the first frame of the middle
// write of the last opening, from the write being sent to the read holding it being back. It is
// placed from the end: the pins were drained before they closed, so the last frame written is the
// last that channel 0 brings back, while the first frames written need not come back at all (a
// device keeps its outputs muted until its clock has locked). Without that last frame back (the
// pins were not drained, or the tail was lost) there is no figure.
// One past the last frame of the span that is not silent (the span's start when none is).
static size_t loud_end(const SampleRecord& record, const SampleSpan& span) {
  size_t end = span.begin;
  SampleRecord::Reader reader = record.read_from(span.begin);
  for (size_t f = span.begin; f < span.end; ++f)
    if (reader.next() != 0) end = f + 1;
  return end;
}

void ToneSession::latency(const SampleRecord& channel0, const SampleSpan& last) {
  if (!drained_ || opens_.empty() || frame_ == 0 || last.begin < opens_.back().frame) return;
  const size_t first_write = opens_.back().writes;
  if (written_.size() <= first_write) return;
  const size_t end = loud_end(channel0, last);  // one past channel 0's last frame back
  const auto is_frame = [&](size_t at, uint64_t sent) {
    return std::abs(double(channel0.read_from(at).next()) -
                    double(tone_sample(report_.hz, rate_hz_, 0, sent))) <= kGlitchSteps;
  };
  if (end == last.begin || !is_frame(end - 1, frame_ - 1)) return;
  const size_t middle = (first_write + written_.size()) / 2;
  const size_t behind = (written_.size() - middle) * frames_per_buffer_;  // frames from the end
  if (behind > end - last.begin || behind > frame_) return;
  const size_t at = end - behind;
  if (!is_frame(at, frame_ - behind)) return;
  for (const auto& [kept, when] : read_at_)
    if (kept > at) {
      report_.latency_ms = double(when - written_[middle]) / 1e4;
      break;
    }
}

// Each channel's round trip against channel 0's, placed from the end as the latency is: the last
// frame written comes back last on every channel, at the same frame of the capture when the
// channels are aligned. Without that frame back on every channel there is no figure.
void ToneSession::skews(const SampleSpan& last) {
  if (!drained_ || frame_ == 0 || back_.empty()) return;
  std::vector<int64_t> ends;
  for (uint32_t c = 0; c < back_.size(); ++c) {
    const size_t end = loud_end(back_[c], last);
    if (end == last.begin) return;
    const double want = double(tone_sample(report_.hz, rate_hz_, c, frame_ - 1));
    if (std::abs(double(back_[c].read_from(end - 1).next()) - want) > kGlitchSteps) return;
    ends.push_back(int64_t(end));
  }
  for (const int64_t end : ends) report_.channel_skew_frames.push_back(end - ends[0]);
}

}  // namespace kovasim
