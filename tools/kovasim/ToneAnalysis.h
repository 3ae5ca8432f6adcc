// What came back of a sine: the tone found in one channel's samples, its frequency, level and
// the samples that are off it. Samples are 24-bit values (full scale 2^23).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "SampleRecord.h"

namespace kovasim {

struct ToneFit {
  // A sine of at least a tenth of a second near `expected_hz` that carries most of the power.
  bool found = false;
  double frequency_hz = 0;   // of the fitted sine, at the nominal sample rate
  double level_dbfs = 0;     // its amplitude against full scale
  uint64_t glitches = 0;     // samples further than kGlitchSteps from the fitted sine
  size_t first = 0;          // index of the first sample of the tone
  size_t length = 0;         // samples fitted, from `first` to the last one that is not silent
};

// Quantisation to 24 bits puts a sample at most half a step off the exact sine; a sample off by
// more than this many steps was lost, repeated or damaged on the way.
inline constexpr double kGlitchSteps = 2.0;

// Fits a sine (with an offset) to the samples between the first and the last one that are not
// silent, by least squares refined from the phase's slope, and counts the samples off it.
ToneFit fit_tone(const std::vector<int32_t>& samples, double rate_hz, double expected_hz);
// The same fit over a compact record: the same figures as over its samples in a vector.
ToneFit fit_tone(const SampleRecord& samples, double rate_hz, double expected_hz);
// The fit over samples [begin, end) of a record, as over a vector of just those (`first` counts
// from `begin`), decoded pass by pass rather than all at once.
ToneFit fit_tone(const SampleRecord& samples, size_t begin, size_t end, double rate_hz,
                 double expected_hz);

}  // namespace kovasim
