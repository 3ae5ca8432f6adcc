#include "sim/SampleClock.h"

#include "sim/CycleClock.h"

namespace sim {

namespace {

__extension__ typedef unsigned __int128 Wide;

constexpr uint64_t kMillion = 1'000'000;

}  // namespace

// Frame k is sampled at phase + k * T / (rate * (1e6 + ppm)) with T = ticks per second * 1e6, so
// the frames before tick t are those with k < (t - phase) * rate * (1e6 + ppm) / T: a ceiling.
uint64_t SampleClock::frames_before(uint64_t ticks) const {
  if (ticks <= phase_ticks_ || rate_hz_ == 0) return 0;
  const Wide scaled = Wide(ticks - phase_ticks_) * rate_hz_ * uint64_t(int64_t(kMillion) + ppm_);
  const Wide unit = Wide(kTicksPerSecond) * kMillion;
  return uint64_t((scaled + unit - 1) / unit);
}

uint64_t SampleClock::frame_tick(uint64_t frame) const {
  if (rate_hz_ == 0) return phase_ticks_;
  const Wide unit = Wide(kTicksPerSecond) * kMillion;
  const Wide per = Wide(rate_hz_) * uint64_t(int64_t(kMillion) + ppm_);
  return phase_ticks_ + uint64_t(Wide(frame) * unit / per);
}

}  // namespace sim
