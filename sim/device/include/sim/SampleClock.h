// A device's sample clock on the bus's time line: the instants at which it samples its frames,
// in 24.576 MHz bus ticks. The rate runs `ppm` parts per million off nominal; the arithmetic is
// exact (no fractional tick is ever lost), so two devices on the same clock agree frame for frame.
#pragma once

#include <cstdint>

namespace sim {

class SampleClock {
 public:
  SampleClock() = default;
  SampleClock(uint32_t rate_hz, int32_t ppm, uint64_t phase_ticks)
      : rate_hz_(rate_hz), ppm_(ppm), phase_ticks_(phase_ticks) {}

  uint32_t rate_hz() const { return rate_hz_; }
  int32_t ppm() const { return ppm_; }
  uint64_t phase_ticks() const { return phase_ticks_; }

  // Frames sampled before bus tick `ticks` (frame 0 at the phase).
  uint64_t frames_before(uint64_t ticks) const;
  // The bus tick in which frame `frame` is sampled.
  uint64_t frame_tick(uint64_t frame) const;

 private:
  uint32_t rate_hz_ = 48000;
  int32_t ppm_ = 0;
  uint64_t phase_ticks_ = 0;
};

}  // namespace sim
