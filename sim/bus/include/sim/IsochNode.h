// What a device node sees of an isochronous cycle: the cycle, the sample clock the bus's clock
// master drives, and where its own packets go.
#pragma once

#include <cstdint>
#include <span>

#include "ieee1394/emu/Isoch.h"

namespace sim {

// A media clock: the sample rate a device derives from its own crystal, `ppm` parts per million
// off nominal, its first sample instant `phase_ticks` after bus tick 0. A device that slaves to
// the bus's master takes the master's ppm and phase.
struct MediaClock {
  int32_t ppm = 0;
  uint64_t phase_ticks = 0;
};

// Once per cycle, before any packet moves: what the node will do in it.
struct IsochNodeCycle {
  uint64_t listen_channels = 0;  // bit n: the node takes packets of channel n
  bool clock_master = false;     // the node drives the bus's media clock
  MediaClock clock;              // its clock, when it is the master
};

struct IsochCycleContext {
  uint64_t cycle = 0;       // running count; the packets of the cycle go out at its start
  uint32_t cycle_time = 0;  // the register at the cycle's start
  uint16_t node_id = 0;     // the node's own ID in this generation
  bool has_master = false;  // a node drives the media clock
  MediaClock master_clock;  // that node's clock
};

// Where a node's packets go: the bus delivers each at once, in the same cycle.
class IsochTalker {
 public:
  virtual void send(uint8_t channel, uint8_t tag, std::span<const uint8_t> data) = 0;

 protected:
  ~IsochTalker() = default;
};

}  // namespace sim
