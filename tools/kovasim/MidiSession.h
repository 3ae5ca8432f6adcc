// kovasim's MIDI application: a user process of the machine lists the MIDI ports, opens the
// first output and the first input port, and sends a note every 10 ms of machine time while the
// devices loop their MIDI back, reading the notes back with reads kept in flight. Each note
// carries its number in its bytes, so order, losses and latency show in what comes back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "AppSession.h"
#include "MidiReport.h"
#include "ksapp/midi.h"

namespace kern {
class Process;
}
namespace sim {
class Machine;
}

namespace kovasim {

class MidiSession final : public AppSession {
 public:
  explicit MidiSession(sim::Machine& machine);
  ~MidiSession() override;  // finish()
  MidiSession(const MidiSession&) = delete;
  MidiSession& operator=(const MidiSession&) = delete;

  bool running() const override { return out_ != nullptr; }
  bool try_start() override;
  // Sends the note that is due, then reads back for up to a millisecond.
  void step() override;
  int quiet_steps() const override { return 1; }
  // The span of the notes that came back: one note every 10 ms.
  double measured_seconds() const override { return double(report_.received) * 0.01; }
  bool gave_up() const override { return !report_.error.empty(); }
  // Stops sending, reads back what is still on its way, closes the pins.
  void finish();
  const MidiReport& report() const { return report_; }

  static constexpr int64_t kNoteEvery = 10 * 10'000;  // 100 ns units
  static constexpr size_t kInFlight = 4;
  static constexpr ULONG kReadBytes = 256;

 private:
  void send_note();
  void take(const std::vector<ksapp::TimedMidi>& back);
  void stop(const std::string& error);

  sim::Machine& machine_;
  kern::Process& process_;
  MidiReport report_;
  std::unique_ptr<ksapp::Filter> out_filter_, in_filter_;
  std::unique_ptr<ksapp::MidiOut> out_;
  std::unique_ptr<ksapp::MidiIn> in_;
  int64_t next_note_ = 0;
  std::vector<int64_t> sent_at_;  // machine time (100 ns) of each note's write
  std::vector<bool> back_;        // per note: read back
  int64_t last_back_ = -1;        // the highest note read back so far
  // A message being read back: its status byte's time and the bytes so far.
  std::vector<uint8_t> message_;
  int64_t message_time_ = 0;
  bool finished_ = false;
};

// Note `n`'s three bytes: a note-on whose channel and two data bytes spell n.
std::vector<uint8_t> midi_note(uint64_t n);

}  // namespace kovasim
