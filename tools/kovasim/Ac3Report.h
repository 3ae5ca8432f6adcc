// What the AC-3 application of a kovasim run sent and what the device's S/PDIF channels showed
// (--ac3).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Interruption.h"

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
  // Times the pin closed and opened again (its filter went, a request failed, the rate changed).
  std::vector<Interruption> interruptions;
  // Bursts completed last before an interruption that never reached the device (they were on
  // their way when it went): not played, and not a fault of the openings around them.
  uint64_t bursts_cut = 0;

  bool ok() const {
    // An interruption may break the burst it cut in two; every burst of an opening that the
    // device took is checked byte for byte all the same.
    const bool whole = interruptions.empty()
                           ? bursts_whole == bursts_sent && bursts_broken == 0
                           : bursts_whole + bursts_cut >= bursts_sent;
    return error.empty() && bursts_sent == bursts_requested && whole && bytes_mismatched == 0 &&
           ac3_enable_open != 0 && ac3_enable_closed == 0;
  }
};

}  // namespace kovasim
