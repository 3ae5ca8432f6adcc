/*
 * Splits what came back into stretches of tone in one pass over the frames. Each overload supplies
 * only a `silent()` callable: one for plain sample vectors and one for SampleRecord readers. The
 * shared `cut` turns that callable into spans. Each span ends either where a run of `min_gap`
 * all-silent frames is reached or where a break index falls.
 */
#include "ToneStretches.h"

#include <algorithm>

namespace kovasim {

namespace {

// The cut over `frames` frames in order; `silent()` tells whether the next frame is silent on
// every channel.
template <class NextSilent>
std::vector<SampleSpan> cut(size_t frames, NextSilent silent, size_t min_gap,
                            const std::vector<size_t>& breaks) {
  std::vector<SampleSpan> out;
  // With zero the `++quiet == min_gap` test could never be true, so silence would never end a
  // stretch.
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
    // Breaks at or before `f` are consumed, so duplicates and breaks past the data are harmless;
    // only one equal to `f` ends the open stretch.
    while (next_break < breaks.size() && breaks[next_break] <= f) {
      if (breaks[next_break] == f) close();
      ++next_break;
    }
    if (silent()) {
      // Only the exact count closes, so a longer silent run closes once. Since `end` moves only on
      // sound frames, stretches are trimmed: with `min_gap` 2, sound, silent, silent, sound gives
      // [0,1) and [3,4).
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

}  // namespace

std::vector<SampleSpan> tone_stretches(const std::vector<std::vector<int32_t>>& channels,
                                       size_t min_gap, const std::vector<size_t>& breaks) {
  if (channels.empty()) return {};
  size_t frames = channels[0].size();
  for (const auto& c : channels) frames = std::min(frames, c.size());
  size_t f = 0;
  // Advances `f` on each call, relying on `cut` calling it exactly once per frame, in order.
  const auto silent = [&] {
    const bool all = std::all_of(channels.begin(), channels.end(),
                                 [f](const auto& c) { return c[f] == 0; });
    ++f;
    return all;
  };
  return cut(frames, silent, min_gap, breaks);
}

std::vector<SampleSpan> tone_stretches(const std::vector<SampleRecord>& channels, size_t min_gap,
                                       const std::vector<size_t>& breaks) {
  if (channels.empty()) return {};
  size_t frames = channels[0].size();
  std::vector<SampleRecord::Reader> readers;
  for (const SampleRecord& c : channels) {
    frames = std::min(frames, c.size());
    readers.push_back(c.read_from(0));
  }
  const auto silent = [&] {
    bool all = true;
    // `next()` is evaluated before `&&`, so every reader advances each frame and all stay on the
    // same frame.
    for (SampleRecord::Reader& reader : readers) all = reader.next() == 0 && all;
    return all;
  };
  return cut(frames, silent, min_gap, breaks);
}

}  // namespace kovasim
