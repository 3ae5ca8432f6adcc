// Where the tone that came back was carried: the stretches of samples between dropouts. A dropout
// is a run of whole-silent frames a buffer or more long (the driver answered with silence, or
// nothing came at all) or a place where the pins were opened again; the tone is judged in each
// stretch on its own, and each dropout is reported as an interruption.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "SampleRecord.h"

namespace kovasim {

struct SampleSpan {
  size_t begin = 0;  // first frame
  size_t end = 0;    // one past the last
  size_t size() const { return end - begin; }
};

// The stretches of `channels` (equal lengths) that hold no run of `min_gap` or more frames silent
// on every channel, trimmed of the silent frames at their ends; `breaks` (frame indexes, in
// order) cut them too. In order.
std::vector<SampleSpan> tone_stretches(const std::vector<std::vector<int32_t>>& channels,
                                       size_t min_gap, const std::vector<size_t>& breaks = {});
// The same over compact records, read once in order.
std::vector<SampleSpan> tone_stretches(const std::vector<SampleRecord>& channels, size_t min_gap,
                                       const std::vector<size_t>& breaks = {});

}  // namespace kovasim
