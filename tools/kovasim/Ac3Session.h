// The AC-3 application of a kovasim run (--ac3 N): a user process opens the AC-3 filter's pin
// with the 82-byte AC-3 format, writes N IEC 61937 bursts of a generated AC-3 payload with a few
// in flight until all played, closes, and compares what the device's S/PDIF view holds.
#pragma once

#include <cstdint>
#include <vector>

#include "Ac3Report.h"

namespace sim {
class Machine;
}

namespace kovasim {

// Burst `index` as written: sync words, AC-3 type, length, payload, zero stuffing (6144 bytes).
std::vector<uint8_t> ac3_burst(uint32_t index);

// Plays `bursts` bursts on the running machine (its time moves while they play).
Ac3Report run_ac3(sim::Machine& machine, uint32_t bursts);

}  // namespace kovasim
