// MIDI through a port-class filter's pins, as an application sends and receives it: bytes become
// KSMUSICFORMAT records written with N buffers in flight; N reads stay in flight and what comes
// back is parsed into timed bytes.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "ksapp/ksapp.h"
#include "ksapp/music.h"

namespace ksapp {

class MidiOut {
 public:
  // Opens pin `pin_id` of `filter` for MIDI with `depth` writes in flight and sets it running;
  // null with `error` set when that fails.
  static std::unique_ptr<MidiOut> open(const Filter& filter, ULONG pin_id, size_t depth,
                                       DWORD* error);

  // Sends `bytes` as one record due `delta_ms` after the previous one. When `depth` writes are
  // in flight, first waits for the oldest: its error, or ERROR_SUCCESS.
  DWORD send(std::span<const uint8_t> bytes, ULONG delta_ms = 0);
  // Waits for every write in flight: the first error among them, or ERROR_SUCCESS.
  DWORD flush();
  Pin& pin() { return *pin_; }

 private:
  explicit MidiOut(std::unique_ptr<Pin> pin) : pin_(std::move(pin)) {}
  std::unique_ptr<Pin> pin_;
};

// Bytes the device sent, with the time of their first byte (100 ns, the machine's clock at
// millisecond resolution).
struct TimedMidi {
  LONGLONG time = 0;
  std::vector<uint8_t> bytes;
};

class MidiIn {
 public:
  // Opens pin `pin_id` of `filter` for MIDI, sets it running and puts `depth` reads of
  // `buffer_bytes` each in flight.
  static std::unique_ptr<MidiIn> open(const Filter& filter, ULONG pin_id, size_t depth,
                                      ULONG buffer_bytes, DWORD* error);

  // Appends what the reads that came back within `timeout_ms` carried (0: only those already
  // back) and puts a new read in flight for each. ERROR_SUCCESS, or the error a read ended with
  // (it is not replaced then).
  DWORD receive(std::vector<TimedMidi>* out, DWORD timeout_ms);
  Pin& pin() { return *pin_; }

 private:
  MidiIn(std::unique_ptr<Pin> pin, ULONG buffer_bytes)
      : pin_(std::move(pin)), buffer_bytes_(buffer_bytes) {}
  std::unique_ptr<Pin> pin_;
  ULONG buffer_bytes_;
};

}  // namespace ksapp
