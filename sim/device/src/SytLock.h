// How a unit whose clock source is the host's stream recovers its sample clock from the SYTs it
// receives: a simple, deterministic model of its PLL.
//
// Each data packet gives one point: the SYT as an absolute bus tick and the index of the
// packet's first frame. The lock waits for a baseline of points, then takes the rate from the
// slope over all of them (exact integer arithmetic) and keeps refining it as the baseline
// grows. A jump between consecutive SYTs that the next SYT confirms is a phase step (the host's
// drift correction, a resync): it moves the phase and is taken out of the slope. A lone SYT off
// the line, the next one back on it, is an outlier, which a locked unit notices; a host that
// replays its master's timing never sends one. SYTs that drift away from the line mean
// the source's rate changed: the lock is lost and taken again from there. No SYT for a while
// loses it too.
#pragma once

#include <cstdint>

#include "sim/SampleClock.h"

namespace sim {

class SytLock {
 public:
  // A baseline of half a second before locking and between refinements.
  static constexpr int64_t kBaselineTicks = 12'288'000;
  // How far an SYT may stray from the one before it (the frames between counted) and still
  // count as on the line: SYT jitter and the rate error of an unlocked estimate.
  static constexpr int64_t kJitterTicks = 32;
  // How far SYTs may drift from the locked line before the rate counts as changed.
  static constexpr int64_t kDriftTicks = 128;
  // Cycles without an SYT after which the lock is lost.
  static constexpr uint64_t kTimeoutCycles = 64;

  enum class Event : uint8_t {
    kNone,
    kLocked,  // the clock is recovered
    kMoved,   // still locked; the phase stepped or the rate was refined
    kLost,    // back to the crystal
  };
  struct Taken {
    Event event = Event::kNone;
    bool outlier = false;  // a locked unit saw an SYT off its line
  };

  // Forgets the stream; the counts stay.
  void reset(uint32_t rate_hz);
  // One data packet: its SYT as an absolute bus tick, its first frame's index and the cycle
  // it arrived in.
  Taken take(int64_t syt_tick, uint64_t frame, uint64_t cycle);
  // True when the lock was lost because no SYT came for too long.
  bool expire(uint64_t cycle);

  bool idle() const { return phase_ == Phase::kIdle; }
  bool locked() const { return phase_ == Phase::kLocked; }
  // The recovered clock: the SYT instants of the received frames, frames numbered as received.
  SampleClock clock() const;
  // The recovered rate, parts per 10^12 off nominal (0 until locked).
  int64_t ppt() const;

  uint64_t locks() const { return locks_; }
  uint64_t losses() const { return losses_; }
  uint64_t steps() const { return steps_; }

 private:
  enum class Phase : uint8_t { kIdle, kAcquiring, kLocked };

  void start(int64_t syt_tick, uint64_t frame);
  // The SYT expected `frames` after one at `from`: nominal until locked.
  int64_t advance(int64_t from, int64_t frames) const;
  // The locked line's SYT for `frame`, in step-corrected ticks.
  int64_t line(uint64_t frame) const;

  uint32_t rate_hz_ = 48000;
  Phase phase_ = Phase::kIdle;
  uint64_t last_cycle_ = 0;
  // The last point on the line, and a point off it awaiting the next one's verdict.
  int64_t prev_syt_ = 0;
  uint64_t prev_frame_ = 0;
  bool pending_ = false;
  int64_t pending_syt_ = 0;
  uint64_t pending_frame_ = 0;
  int64_t pending_jump_ = 0;
  // Sum of the phase steps since the baseline began: corrected tick = SYT tick - shift.
  int64_t shift_ = 0;
  // The line runs through the baseline's first point and the latest refinement (corrected).
  uint64_t base_frame_ = 0;
  int64_t base_tick_ = 0;
  uint64_t ref_frame_ = 0;
  int64_t ref_tick_ = 0;
  uint64_t locks_ = 0;
  uint64_t losses_ = 0;
  uint64_t steps_ = 0;
};

}  // namespace sim
