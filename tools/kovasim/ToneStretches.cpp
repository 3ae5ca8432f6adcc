#include "ToneStretches.h"

#include <algorithm>

namespace kovasim {

std::vector<SampleSpan> tone_stretches(const std::vector<std::vector<int32_t>>& channels,
                                       size_t min_gap, const std::vector<size_t>& breaks) {
  std::vector<SampleSpan> out;
  if (channels.empty()) return out;
  size_t frames = channels[0].size();
  for (const auto& c : channels) frames = std::min(frames, c.size());
  const auto silent = [&](size_t f) {
    return std::all_of(channels.begin(), channels.end(), [f](const auto& c) { return c[f] == 0; });
  };
  if (min_gap == 0) min_gap = 1;
  size_t next_break = 0;
  SampleSpan current;
  bool open = false;  // `current` has a sound frame
  size_t quiet = 0;   // silent frames in a row since the last sound one
  const auto close = [&] {
    if (open) out.push_back(current);
    open = false;
  };
  for (size_t f = 0; f < frames; ++f) {
    while (next_break < breaks.size() && breaks[next_break] <= f) {
      if (breaks[next_break] == f) close();
      ++next_break;
    }
    if (silent(f)) {
      if (++quiet == min_gap) close();
      continue;
    }
    quiet = 0;
    if (!open) {
      current.begin = f;
      open = true;
    }
    current.end = f + 1;
  }
  close();
  return out;
}

}  // namespace kovasim
