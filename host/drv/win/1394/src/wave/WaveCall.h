// A data-path call that does not take the configuration mutex (a remove, a completion work item)
// counts itself while it runs: the quiesce sets the reconfiguring byte, then waits for the count
// to reach 0 before any stream goes. A call that finds the byte set does nothing.
#pragma once

#include "SharedWord.h"
#include "SystemObject.h"

namespace orvane {

class WaveCall {
 public:
  explicit WaveCall(SystemObject& sys) : sys_(sys) {
    InterlockedIncrement(&sys_.wave_calls);
    // Sequentially consistent with the quiesce's store and load: either it sees this call
    // counted, or this call sees the byte.
    open_ = shared_load(sys_.reconfiguring, std::memory_order_seq_cst) == 0;
  }
  ~WaveCall() { InterlockedDecrement(&sys_.wave_calls); }
  WaveCall(const WaveCall&) = delete;
  WaveCall& operator=(const WaveCall&) = delete;

  // The streams may be used.
  bool open() const { return open_; }

 private:
  SystemObject& sys_;
  bool open_ = false;
};

}  // namespace orvane
