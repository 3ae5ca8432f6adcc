// Whether the bursts one opening of the AC-3 pin completed are on the device's S/PDIF channels,
// in order and byte for byte. An opening that an interruption ended (its device went, a request
// failed) may lose the bursts it completed last, which were still on their way: those are cut,
// not broken. A burst missing before one that arrived is broken in any case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kovasim {

struct Ac3StretchCheck {
  uint64_t bytes_mismatched = 0;  // of the bursts that should be there
  uint64_t bursts_cut = 0;        // completed last before an interruption and not there
};

// `view` holds the bytes the S/PDIF channel took, `from` where they stood when the opening began;
// its bursts are `first` .. `first + count - 1`, `burst(i)` the bytes of burst i as written.
Ac3StretchCheck check_ac3_stretch(const std::vector<uint8_t>& view, size_t from, uint32_t first,
                                  uint32_t count, bool interrupted,
                                  const std::function<std::vector<uint8_t>(uint32_t)>& burst);

}  // namespace kovasim
