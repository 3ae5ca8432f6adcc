// The bursts of one AC-3 opening against the device's S/PDIF view (see Ac3Stretches.h).
#include "Ac3Stretches.h"

#include <algorithm>

namespace kovasim {

namespace {

constexpr size_t kSyncBytes = 64;  // enough of a burst's start to find it

uint64_t differing(const std::vector<uint8_t>& view, size_t at, const std::vector<uint8_t>& want) {
  uint64_t count = 0;
  for (size_t b = 0; b < want.size(); ++b) {
    const uint64_t where = uint64_t(at) + b;
    if (where >= view.size() || view[size_t(where)] != want[b]) ++count;
  }
  return count;
}

}  // namespace

Ac3StretchCheck check_ac3_stretch(const std::vector<uint8_t>& view, size_t from, uint32_t first,
                                  uint32_t count, bool interrupted,
                                  const std::function<std::vector<uint8_t>(uint32_t)>& burst) {
  Ac3StretchCheck check;
  if (count == 0) return check;
  const std::vector<uint8_t> start = burst(first);
  const size_t head = std::min(start.size(), kSyncBytes);
  const size_t begin = std::min(from, view.size());
  const auto at = std::search(view.begin() + ptrdiff_t(begin), view.end(), start.begin(),
                              start.begin() + ptrdiff_t(head));
  const size_t found = at == view.end() ? view.size() : size_t(at - view.begin());
  std::vector<uint64_t> wrong(count);
  size_t offset = found;
  for (uint32_t i = 0; i < count; ++i) {
    const std::vector<uint8_t> want = burst(first + i);
    wrong[i] = differing(view, offset, want);
    offset += want.size();
  }
  // Everything after the last burst that arrived whole may be cut by the interruption.
  size_t kept = count;
  if (interrupted) {
    kept = 0;
    for (uint32_t i = count; i > 0; --i)
      if (wrong[i - 1] == 0) {
        kept = i;
        break;
      }
    check.bursts_cut = count - kept;
  }
  for (size_t i = 0; i < kept; ++i) check.bytes_mismatched += wrong[i];
  return check;
}

}  // namespace kovasim
