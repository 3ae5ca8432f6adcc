// What the MIDI application of a kovasim run measured (--midi).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Interruption.h"

namespace kovasim {

struct MidiPortReport {
  std::string name;       // the filter's friendly name
  std::string direction;  // "out" (to the device) or "in"
};


struct MidiReport {
  std::vector<MidiPortReport> ports;  // every MIDI port the application found
  std::string out_port, in_port;      // the two it used
  uint64_t sent = 0;                  // notes written
  uint64_t received = 0;              // notes read back, each counted once
  uint64_t out_of_order = 0;          // notes read back after a later one
  uint64_t lost = 0;                  // notes sent and never read back, outside dropouts
  uint64_t cut = 0;  // of those not back, the few on their way when the pins closed: not lost
  double latency_ms_max = 0;          // from a note's write to its capture time
  std::string error;                  // why the session stopped early ("" when it did not)
  std::vector<Interruption> interruptions;  // in time order
  uint64_t dropouts = 0;  // of those, notes lost in a row (the pins did not tell of it): a fault

  bool ok() const {
    return error.empty() && sent != 0 && lost == 0 && dropouts == 0 && out_of_order == 0;
  }
};

}  // namespace kovasim
