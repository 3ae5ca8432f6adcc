// What the AC-3 application of a kovasim run sent and what the device's S/PDIF channels showed
// (--ac3).
#pragma once

#include <cstdint>
#include <string>

namespace kovasim {

struct Ac3Report {
  uint64_t bursts_requested = 0;
  uint64_t bursts_sent = 0;       // written and completed
  uint64_t bursts_whole = 0;      // as the device's S/PDIF view counted them
  uint64_t bursts_broken = 0;
  uint64_t bytes_mismatched = 0;  // of the sent bursts' bytes, those the view does not hold
  uint32_t ac3_enable_open = 0;   // the S/PDIF entry's ac3_enable while the pin was open
  uint32_t ac3_enable_closed = 0; // and after its close
  std::string error;              // why the pin did not play ("" when it did)

  bool ok() const {
    return error.empty() && bursts_sent == bursts_requested && bursts_whole == bursts_sent &&
           bursts_broken == 0 && bytes_mismatched == 0 && ac3_enable_open != 0 &&
           ac3_enable_closed == 0;
  }
};

}  // namespace kovasim
