// The MIDI application (see MidiSession.h).
#include "MidiSession.h"

#include <algorithm>

#include "kernel/emu/Io.h"
#include "kernel/emu/Kernel.h"
#include "kova/interface.h"
#include "orvane/Inspect.h"
#include "sim/Machine.h"
#include "win32/sync.h"

namespace kovasim {

namespace {

bool midi_range(const KSDATARANGE& range) {
  return range.MajorFormat == KSDATAFORMAT_TYPE_MUSIC &&
         range.SubFormat == KSDATAFORMAT_SUBTYPE_MIDI;
}

}  // namespace

std::vector<uint8_t> midi_note(uint64_t n) {
  return {uint8_t(0x90 | ((n >> 14) & 0x0F)), uint8_t(n & 0x7F), uint8_t((n >> 7) & 0x7F)};
}

MidiSession::MidiSession(sim::Machine& machine)
    : machine_(machine), process_(machine.create_process("kovasim midi")), origin_(machine.now()) {}

MidiSession::~MidiSession() {
  finish();
}

bool MidiSession::try_start() {
  if (running()) return true;
  if (finished_ || !report_.error.empty()) return false;
  {
    kern::ProcessScope acting(process_);
    listen();
  }
  const orvane::BusSnapshot bus =
      orvane::snapshot_bus(machine_.kernel().io().find_driver(kova::kServiceName));
  // MIDI rides the isochronous streams: the notes go once every stream carries packets (a talk
  // stream waits for the clock master's timing after its start; bytes queued before it would
  // keep their delay, as the bus driver keeps the spacing of the bytes it was given).
  if (bus.busy || bus.streams.empty() ||
      !std::all_of(bus.streams.begin(), bus.streams.end(),
                   [](const auto& stream) { return stream.started && stream.packets != 0; }))
    return false;
  kern::ProcessScope acting(process_);
  report_.ports.clear();
  std::optional<ULONG> out_pin, in_pin;
  struct Direction {
    const GUID& category;
    KSPIN_DATAFLOW flow;
    const char* name;
    std::unique_ptr<ksapp::Filter>* first;
    std::optional<ULONG>* pin;
  } directions[] = {{KSCATEGORY_RENDER, KSPIN_DATAFLOW_IN, "out", &out_filter_, &out_pin},
                    {KSCATEGORY_CAPTURE, KSPIN_DATAFLOW_OUT, "in", &in_filter_, &in_pin}};
  for (const Direction& d : directions) {
    for (const ksapp::FilterInfo& info : ksapp::Filter::list(d.category)) {
      std::unique_ptr<ksapp::Filter> filter = ksapp::Filter::open(info);
      if (!filter) continue;
      const std::optional<ULONG> pin = filter->data_pin(d.flow, midi_range);
      if (!pin) continue;
      report_.ports.push_back({info.friendly_name, d.name});
      if (*d.first) continue;
      *d.first = std::move(filter);
      *d.pin = pin;
    }
  }
  if (!out_filter_ || !in_filter_) {
    out_filter_.reset();
    in_filter_.reset();
    // Once it played, ports missing are a device not back yet.
    if (!opened_once_) stop("no MIDI port each way");
    return false;
  }
  report_.out_port = out_filter_->friendly_name();
  report_.in_port = in_filter_->friendly_name();
  DWORD error = 0;
  in_ = ksapp::MidiIn::open(*in_filter_, *in_pin, kInFlight, kReadBytes, &error);
  if (in_) out_ = ksapp::MidiOut::open(*out_filter_, *out_pin, kInFlight, &error);
  if (!out_) {
    if (!opened_once_)
      stop("the MIDI pins could not be opened and run (Win32 error " + std::to_string(error) + ")");
    close_pins();
    return false;
  }
  if (opened_once_ && !report_.interruptions.empty() && report_.interruptions.back().to_s < 0)
    report_.interruptions.back().to_s = seconds();
  opened_once_ = true;
  next_note_ = machine_.now();
  return true;
}

void MidiSession::send_note() {
  const uint64_t n = report_.sent;
  notes_.push_back({machine_.now(), false});
  ++report_.sent;
  const DWORD error = out_->send(midi_note(n));
  if (error == ksapp::Pin::kNeverEnded) return stop("a MIDI write never ended");
  if (error != ERROR_SUCCESS)
    interrupt("a MIDI write failed (Win32 error " + std::to_string(error) + ")");
}

void MidiSession::step() {
  if (!running()) return;
  kern::ProcessScope acting(process_);
  listen();
  if (!running()) return;
  if (machine_.now() >= next_note_) {
    send_note();
    next_note_ += kNoteEvery;
    if (!running()) return;
  }
  std::vector<ksapp::TimedMidi> back;
  const DWORD error = in_->receive(&back, 1);
  take(back);
  settle(machine_.now() - kSettleAfter);
  if (error == ksapp::Pin::kNeverEnded) return stop("a MIDI read never ended");
  if (error != ERROR_SUCCESS)
    interrupt("a MIDI read failed (Win32 error " + std::to_string(error) + ")");
}

void MidiSession::listen() {
  if (watch_.empty()) {
    watch_.push_back(std::make_unique<InterfaceWatch>(KSCATEGORY_RENDER, "kovasim midi out"));
    watch_.push_back(std::make_unique<InterfaceWatch>(KSCATEGORY_CAPTURE, "kovasim midi in"));
  }
  for (const auto& watch : watch_)
    for (const InterfaceWatch::Notice& notice : watch->take())
      if (!notice.arrived && running() &&
          (same_path(notice.path, out_filter_->path()) || same_path(notice.path, in_filter_->path())))
        interrupt("a MIDI port went");
}

double MidiSession::seconds() const {
  return double(machine_.now() - origin_) / 1e7;
}

// The pins close (what they hold ends with them) and open again once the ports are back.
void MidiSession::interrupt(const std::string& cause) {
  report_.interruptions.push_back({seconds(), -1, cause});
  closed_at_.push_back(first_ + notes_.size());
  close_pins();
}

void MidiSession::close_pins() {
  out_.reset();
  in_.reset();
  out_filter_.reset();
  in_filter_.reset();
}

// Rebuilds the notes from the bytes in order: a status byte starts one, two data bytes end it.
void MidiSession::take(const std::vector<ksapp::TimedMidi>& back) {
  for (const ksapp::TimedMidi& piece : back)
    for (uint8_t byte : piece.bytes) {
      if (byte & 0x80) {
        message_.clear();
        message_time_ = piece.time;
      } else if (message_.empty()) {
        continue;  // a data byte without its status: part of a note lost
      }
      message_.push_back(byte);
      if (message_.size() < 3) continue;
      const uint64_t bits =
          uint64_t(message_[0] & 0x0F) << 14 | uint64_t(message_[2]) << 7 | message_[1];
      message_.clear();
      // The bytes spell 18 bits of the number: the latest note sent with those bits.
      if (notes_.empty()) continue;
      const uint64_t latest = first_ + notes_.size() - 1;
      const uint64_t behind = (latest % kNoteBits + kNoteBits - bits) % kNoteBits;
      if (behind > latest) continue;
      const uint64_t n = latest - behind;
      // Not one of ours, again, or judged already.
      if (n < first_ || n >= first_ + notes_.size() || notes_[n - first_].back) continue;
      Note& note = notes_[n - first_];
      note.back = true;
      ++report_.received;
      if (int64_t(n) < last_back_) ++report_.out_of_order;
      last_back_ = std::max(last_back_, int64_t(n));
      const double latency = double(std::max<int64_t>(message_time_ - note.sent_at, 0)) / 1e4;
      report_.latency_ms_max = std::max(report_.latency_ms_max, latency);
    }
}

void MidiSession::stop(const std::string& error) {
  if (report_.error.empty()) report_.error = error;
  close_pins();
}

void MidiSession::finish() {
  if (finished_) return;
  finished_ = true;
  kern::ProcessScope acting(process_);
  if (running()) {
    if (out_->flush() == ksapp::Pin::kNeverEnded) stop("a MIDI write never ended");
  }
  if (running()) {
    // What is still on its way back: half a second is far more than the round trip.
    for (int i = 0; i < 50 && report_.received < report_.sent; ++i) {
      std::vector<ksapp::TimedMidi> back;
      if (in_->receive(&back, 10) != ERROR_SUCCESS) break;
      take(back);
    }
    out_->pin().set_state(KSSTATE_STOP);
    in_->pin().set_state(KSSTATE_STOP);
  }
  close_pins();
  watch_.clear();
  judge();
}

// Notes lost in a row (a dropout of at least kDropoutNotes) are an interruption; fewer are lost,
// unless the pins closed right after them: those were on their way and are cut. Notes are judged
// in order as they settle, and the rest at the end.
void MidiSession::judge() {
  const uint64_t sent = first_ + notes_.size();
  settle(INT64_MAX);
  end_run(sent, -1);
  std::sort(report_.interruptions.begin(), report_.interruptions.end(),
            [](const Interruption& a, const Interruption& b) { return a.from_s < b.from_s; });
}

void MidiSession::settle(int64_t before) {
  while (!notes_.empty() && notes_.front().sent_at < before) {
    judge_note(first_, notes_.front().back, notes_.front().sent_at);
    notes_.pop_front();
    ++first_;
  }
}

void MidiSession::judge_note(uint64_t n, bool back, int64_t sent_at) {
  if (back) return end_run(n, sent_at);
  if (run_ == 0) run_sent_at_ = sent_at;
  ++run_;
}

// The run ends before note `end`, sent at `end_sent_at` (-1: the run lasts to the end).
void MidiSession::end_run(uint64_t end, int64_t end_sent_at) {
  if (run_ == 0) return;
  if (run_ >= kDropoutNotes) {
    const double to = end_sent_at < 0 ? -1 : double(end_sent_at - origin_) / 1e7;
    ++report_.dropouts;
    report_.interruptions.push_back(
        {double(run_sent_at_ - origin_) / 1e7, to, "notes did not come back"});
  } else if (std::find(closed_at_.begin(), closed_at_.end(), end) != closed_at_.end()) {
    report_.cut += run_;
  } else {
    report_.lost += run_;
  }
  run_ = 0;
}

}  // namespace kovasim
