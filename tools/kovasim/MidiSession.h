// kovasim's MIDI application: a user process of the machine lists the MIDI ports, opens the
// first output and the first input port, and sends a note every 10 ms of machine time while the
// devices loop their MIDI back, reading the notes back with reads kept in flight. Each note
// carries its number in its bytes, so order, losses and latency show in what comes back.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "AppSession.h"
#include "InterfaceWatch.h"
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
  // Sends the note that is due, then reads back for up to a millisecond. A port's interface going
  // or a request failing interrupts the run: the pins close and try_start opens them again.
  void step() override;
  int quiet_steps() const override { return 1; }
  // The span of the notes that came back: one note every 10 ms.
  double measured_seconds() const override { return double(report_.received) * 0.01; }
  bool gave_up() const override { return !report_.error.empty(); }
  const char* progress_name() const override { return "midi"; }
  // Stops sending, reads back what is still on its way, closes the pins.
  void finish();
  const MidiReport& report() const { return report_; }

  static constexpr int64_t kNoteEvery = 10 * 10'000;  // 100 ns units
  static constexpr size_t kInFlight = 4;
  static constexpr ULONG kReadBytes = 256;
  // Notes lost in a row that make a dropout (an interruption) rather than lost notes.
  static constexpr size_t kDropoutNotes = 3;
  static constexpr uint64_t kNoteBits = uint64_t(1) << 18;  // note numbers a note's bytes tell apart
  // A note this old (machine time, 100 ns) is judged and forgotten: its round trip takes
  // milliseconds, and a session of hours must not keep every note.
  static constexpr int64_t kSettleAfter = 10 * 10'000'000;

 private:
  void send_note();
  void take(const std::vector<ksapp::TimedMidi>& back);
  void stop(const std::string& error);
  void listen();
  void interrupt(const std::string& cause);
  void close_pins();
  void judge();
  // Judges the notes sent before `before` (machine time) and forgets them.
  void settle(int64_t before);
  void judge_note(uint64_t n, bool back, int64_t sent_at);
  void end_run(uint64_t end, int64_t end_sent_at);
  double seconds() const;  // since the session was made

  sim::Machine& machine_;
  kern::Process& process_;
  int64_t origin_;  // machine time the session was made; the report's times count from it
  MidiReport report_;
  std::vector<std::unique_ptr<InterfaceWatch>> watch_;  // render and capture interfaces
  bool opened_once_ = false;
  std::unique_ptr<ksapp::Filter> out_filter_, in_filter_;
  std::unique_ptr<ksapp::MidiOut> out_;
  std::unique_ptr<ksapp::MidiIn> in_;
  int64_t next_note_ = 0;
  struct Note {
    int64_t sent_at = 0;  // machine time (100 ns) of its write
    bool back = false;    // read back
  };
  std::deque<Note> notes_;  // the notes not judged yet: note first_ on
  uint64_t first_ = 0;
  std::vector<uint64_t> closed_at_;  // notes sent when the pins closed, at each interruption
  // The run of notes not back that the judging has reached: its length, first note's time.
  uint64_t run_ = 0;
  int64_t run_sent_at_ = 0;
  int64_t last_back_ = -1;        // the highest note read back so far
  // A message being read back: its status byte's time and the bytes so far.
  std::vector<uint8_t> message_;
  int64_t message_time_ = 0;
  bool finished_ = false;
};

// Note `n`'s three bytes: a note-on whose channel and two data bytes spell n.
std::vector<uint8_t> midi_note(uint64_t n);

}  // namespace kovasim
