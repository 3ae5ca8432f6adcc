// MidiOut and MidiIn on a MIDI pin (see ksapp/midi.h).
#include "ksapp/midi.h"

namespace ksapp {

// A new output pin is moved to RUN before it is wrapped. If either step fails, *error holds the
// cause and the unique_ptr destroys the pin.
std::unique_ptr<MidiOut> MidiOut::open(const Filter& filter, ULONG pin_id, size_t depth,
                                       DWORD* error) {
  std::unique_ptr<Pin> pin = Pin::open(filter, pin_id, midi_format(), depth, error);
  if (!pin) return nullptr;
  *error = pin->set_state(KSSTATE_RUN);
  if (*error != ERROR_SUCCESS) return nullptr;
  return std::unique_ptr<MidiOut>(new MidiOut(std::move(pin)));
}

// Write returns a completion only when the queue was full and it had to wait for the oldest
// request. The error returned therefore belongs to an earlier send, not to this one.
DWORD MidiOut::send(std::span<const uint8_t> bytes, ULONG delta_ms) {
  const MusicRecord record{delta_ms, std::vector<uint8_t>(bytes.begin(), bytes.end())};
  const std::optional<Completion> oldest = pin_->write(pack_music(std::span(&record, 1)));
  return oldest ? oldest->error : DWORD(ERROR_SUCCESS);
}

// Waits until every request in flight has ended, then reports the first error seen. Later failures
// do not stop the wait.
DWORD MidiOut::flush() {
  DWORD first = ERROR_SUCCESS;
  while (pin_->in_flight() != 0) {
    const std::optional<Completion> done = pin_->wait_oldest();
    if (done && done->error != ERROR_SUCCESS && first == ERROR_SUCCESS) first = done->error;
  }
  return first;
}

std::unique_ptr<MidiIn> MidiIn::open(const Filter& filter, ULONG pin_id, size_t depth,
                                     ULONG buffer_bytes, DWORD* error) {
  std::unique_ptr<Pin> pin = Pin::open(filter, pin_id, midi_format(), depth, error);
  if (!pin) return nullptr;
  *error = pin->set_state(KSSTATE_RUN);
  if (*error != ERROR_SUCCESS) return nullptr;
  // Queues depth reads, or one read when depth is 0, so the driver has buffers to fill before the
  // first receive.
  for (size_t i = 0; i < (depth == 0 ? 1 : depth); ++i) pin->read(buffer_bytes);
  return std::unique_ptr<MidiIn>(new MidiIn(std::move(pin), buffer_bytes));
}

DWORD MidiIn::receive(std::vector<TimedMidi>* out, DWORD timeout_ms) {
  // A timeout of 0 only collects buffers that are already done. Otherwise it waits for the oldest
  // buffer, and if that wait times out it returns success with nothing added.
  if (timeout_ms != 0 && !pin_->oldest_done(timeout_ms)) return ERROR_SUCCESS;
  while (std::optional<Completion> done = pin_->take_done()) {
    if (done->error != ERROR_SUCCESS) return done->error;
    const std::optional<std::vector<MusicRecord>> records = parse_music(done->data);
    if (!records) return ERROR_INVALID_PARAMETER;  // a record past the bytes returned
    LONGLONG time = done->presentation_time;
    for (const MusicRecord& record : *records) {
      // Deltas are in milliseconds and times in 100 ns units, so a 5 ms delta adds 50,000. Each
      // event's time builds on the one before it, starting from the buffer's presentation time.
      time += LONGLONG(record.delta_ms) * 10'000;
      out->push_back({time, record.bytes});
    }
    // Each buffer taken is queued again, so the same number of reads stays outstanding.
    pin_->read(buffer_bytes_);
  }
  return ERROR_SUCCESS;
}

}  // namespace ksapp
