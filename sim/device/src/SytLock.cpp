#include "SytLock.h"

#include "sim/CycleClock.h"

namespace sim {

namespace {

__extension__ typedef __int128 SignedWide;

constexpr int64_t kTrillionSigned = 1'000'000'000'000;

int64_t magnitude(int64_t v) { return v < 0 ? -v : v; }

// n / d rounded to the nearest integer, d > 0.
int64_t div_round(SignedWide n, SignedWide d) {
  return int64_t(n >= 0 ? (n + d / 2) / d : -((-n + d / 2) / d));
}

}  // namespace

void SytLock::reset(uint32_t rate_hz) {
  rate_hz_ = rate_hz;
  phase_ = Phase::kIdle;
  pending_ = false;
}

void SytLock::start(int64_t syt_tick, uint64_t frame) {
  phase_ = Phase::kAcquiring;
  prev_syt_ = syt_tick;
  prev_frame_ = frame;
  pending_ = false;
  shift_ = 0;
  base_frame_ = frame;
  base_tick_ = syt_tick;
}

int64_t SytLock::advance(int64_t from, int64_t frames) const {
  if (locked())
    return from + div_round(SignedWide(frames) * (ref_tick_ - base_tick_),
                            SignedWide(ref_frame_ - base_frame_));
  return from + div_round(SignedWide(frames) * kTicksPerSecond, rate_hz_);
}

int64_t SytLock::line(uint64_t frame) const {
  return advance(ref_tick_, int64_t(frame - ref_frame_));
}

SytLock::Taken SytLock::take(int64_t syt_tick, uint64_t frame, uint64_t cycle) {
  Taken t;
  last_cycle_ = cycle;
  if (rate_hz_ == 0) return t;
  if (phase_ == Phase::kIdle) {
    start(syt_tick, frame);
    return t;
  }
  if (frame <= prev_frame_ || (pending_ && frame <= pending_frame_)) {  // a new stream
    if (locked()) {
      ++losses_;
      t.event = Event::kLost;
    }
    start(syt_tick, frame);
    return t;
  }
  const int64_t jump = syt_tick - advance(prev_syt_, int64_t(frame - prev_frame_));
  if (pending_) {
    const int64_t off_pending =
        syt_tick - advance(pending_syt_, int64_t(frame - pending_frame_));
    if (magnitude(off_pending) <= kJitterTicks) {
      // The jump held: a phase step, kept out of the slope.
      shift_ += pending_jump_;
      ++steps_;
      if (locked()) t.event = Event::kMoved;
    } else if (magnitude(jump) > kJitterTicks) {
      // Neither back on the line nor on the jumped one: two steps in a row (a resync meeting a
      // new drift correction) or garbage; wait for a point that settles it.
      pending_syt_ = syt_tick;
      pending_frame_ = frame;
      pending_jump_ = jump;
      return t;
    } else {
      t.outlier = locked();  // back on the line: one SYT strayed
    }
    pending_ = false;
  } else if (magnitude(jump) > kJitterTicks) {
    pending_ = true;
    pending_syt_ = syt_tick;
    pending_frame_ = frame;
    pending_jump_ = jump;
    return t;
  }
  prev_syt_ = syt_tick;
  prev_frame_ = frame;
  const int64_t corrected = syt_tick - shift_;
  if (phase_ == Phase::kAcquiring) {
    if (corrected - base_tick_ >= kBaselineTicks) {
      phase_ = Phase::kLocked;
      ref_frame_ = frame;
      ref_tick_ = corrected;
      ++locks_;
      t.event = Event::kLocked;
    }
    return t;
  }
  if (magnitude(corrected - line(frame)) > kDriftTicks) {
    // The source's rate changed: take the lock again from here.
    ++losses_;
    start(syt_tick, frame);
    t.event = Event::kLost;
    return t;
  }
  if (corrected - ref_tick_ >= kBaselineTicks) {
    ref_frame_ = frame;
    ref_tick_ = corrected;
    t.event = Event::kMoved;
  }
  return t;
}

bool SytLock::expire(uint64_t cycle) {
  if (phase_ == Phase::kIdle || cycle <= last_cycle_ + kTimeoutCycles) return false;
  const bool was = locked();
  phase_ = Phase::kIdle;
  pending_ = false;
  if (was) ++losses_;
  return was;
}

int64_t SytLock::ppt() const {
  if (!locked()) return 0;
  const SignedWide frames = SignedWide(ref_frame_ - base_frame_);
  const SignedWide ticks = SignedWide(ref_tick_ - base_tick_);
  const SignedWide nominal = frames * kTicksPerSecond;
  return div_round((nominal - ticks * rate_hz_) * kTrillionSigned, ticks * rate_hz_);
}

SampleClock SytLock::clock() const {
  const int64_t anchor = ref_tick_ + shift_;
  return SampleClock::fine(rate_hz_, ppt(), anchor > 0 ? uint64_t(anchor) : 0,
                           int64_t(ref_frame_));
}

}  // namespace sim
