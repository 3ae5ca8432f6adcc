// A MIDI transmit counts itself while it runs: every stop or destroy of the streams sets the
// reconfiguring byte, then waits for the count to reach 0 before any stream goes. A call that
// finds the byte set, or a rebuild queued, touches no stream.
#pragma once

#include "SharedWord.h"
#include "SystemObject.h"

namespace orvane {

class MidiCall {
 public:
  explicit MidiCall(SystemObject& sys) : sys_(sys) {
    InterlockedIncrement(&sys_.midi_calls);
    // Sequentially consistent with the quiesce's store and load: either it sees this call
    // counted, or this call sees the byte.
    open_ = shared_load(sys_.reconfiguring, std::memory_order_seq_cst) == 0 &&
            shared_load(sys_.reconfigure_pending) == 0;
  }
  ~MidiCall() { InterlockedDecrement(&sys_.midi_calls); }
  MidiCall(const MidiCall&) = delete;
  MidiCall& operator=(const MidiCall&) = delete;

  bool open() const { return open_; }

 private:
  SystemObject& sys_;
  bool open_ = false;
};

}  // namespace orvane
