#include "sim/SampleClock.h"

#include "sim/CycleClock.h"

namespace sim {

namespace {

__extension__ typedef unsigned __int128 Wide;

constexpr uint64_t kTrillion = 1'000'000'000'000;

// Frame k is sampled at phase + (k - first) * U / P with U = ticks per second * 10^12 and
// P = rate * (10^12 + ppt).
Wide unit() { return Wide(kTicksPerSecond) * kTrillion; }
Wide per_second(uint32_t rate_hz, int64_t ppt) {
  return Wide(rate_hz) * uint64_t(int64_t(kTrillion) + ppt);
}

}  // namespace

SampleClock SampleClock::fine(uint32_t rate_hz, int64_t ppt, uint64_t phase_ticks,
                              int64_t first_frame) {
  SampleClock c;
  c.rate_hz_ = rate_hz;
  c.ppt_ = ppt;
  c.phase_ticks_ = phase_ticks;
  c.first_frame_ = first_frame;
  return c;
}

// The frames k with phase + (k - first) * U / P < t: first + ceil((t - phase) * P / U), which
// is first - floor((phase - t) * P / U) when t lies before the phase.
int64_t SampleClock::count_before(uint64_t ticks) const {
  if (rate_hz_ == 0) return first_frame_;
  const Wide p = per_second(rate_hz_, ppt_);
  if (ticks > phase_ticks_)
    return first_frame_ + int64_t((Wide(ticks - phase_ticks_) * p + unit() - 1) / unit());
  return first_frame_ - int64_t(Wide(phase_ticks_ - ticks) * p / unit());
}

uint64_t SampleClock::frames_before(uint64_t ticks) const {
  const int64_t n = count_before(ticks);
  return n > 0 ? uint64_t(n) : 0;
}

uint64_t SampleClock::frame_tick(uint64_t frame) const {
  if (rate_hz_ == 0) return phase_ticks_;
  const Wide p = per_second(rate_hz_, ppt_);
  const int64_t d = int64_t(frame) - first_frame_;
  if (d >= 0) return phase_ticks_ + uint64_t(Wide(uint64_t(d)) * unit() / p);
  const auto back = uint64_t((Wide(uint64_t(-d)) * unit() + p - 1) / p);
  return back < phase_ticks_ ? phase_ticks_ - back : 0;
}

SampleClock SampleClock::continuing(const SampleClock& before, uint64_t ticks) const {
  SampleClock c = *this;
  c.first_frame_ += before.count_before(ticks) - count_before(ticks);
  return c;
}

}  // namespace sim
