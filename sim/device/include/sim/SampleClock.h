// A device's sample clock on the bus's time line: the instants at which it samples its frames,
// in 24.576 MHz bus ticks. The rate runs `ppm` parts per million off nominal (or, for a clock
// recovered from a stream, `ppt` parts per 10^12); the arithmetic is exact (no fractional tick is
// ever lost), so two devices on the same clock agree frame for frame.
#pragma once

#include <cstdint>

namespace sim {

class SampleClock {
 public:
  SampleClock() = default;
  SampleClock(uint32_t rate_hz, int32_t ppm, uint64_t phase_ticks)
      : rate_hz_(rate_hz), ppt_(int64_t(ppm) * kPptPerPpm), phase_ticks_(phase_ticks) {}

  static constexpr int64_t kPptPerPpm = 1'000'000;
  // A clock `ppt` parts per 10^12 off nominal whose frame `first_frame` is sampled at
  // `phase_ticks`; earlier frames lie before the phase.
  static SampleClock fine(uint32_t rate_hz, int64_t ppt, uint64_t phase_ticks,
                          int64_t first_frame);

  uint32_t rate_hz() const { return rate_hz_; }
  int32_t ppm() const { return int32_t(ppt_ / kPptPerPpm); }  // truncated
  int64_t ppt() const { return ppt_; }
  uint64_t phase_ticks() const { return phase_ticks_; }
  int64_t first_frame() const { return first_frame_; }

  // Frames sampled before bus tick `ticks` (none before frame 0).
  uint64_t frames_before(uint64_t ticks) const;
  // The bus tick in which frame `frame` is sampled (0 for frames before tick 0).
  uint64_t frame_tick(uint64_t frame) const;
  // This clock with its frames renumbered so that as many were sampled before `ticks` as on
  // `before`: a clock switch that neither skips nor repeats a frame.
  SampleClock continuing(const SampleClock& before, uint64_t ticks) const;

 private:
  int64_t count_before(uint64_t ticks) const;

  uint32_t rate_hz_ = 48000;
  int64_t ppt_ = 0;
  uint64_t phase_ticks_ = 0;
  int64_t first_frame_ = 0;
};

}  // namespace sim
