// The talk restart, the restart work and the timing reset: what the engines hand back to the
// PASSIVE_LEVEL side, and the reset of what they measured.
#include "Engines.h"

namespace orvane {

void talk_restart(SystemObject&) {}

void stream_restart(SystemObject&) {}

void timing_reset(SystemObject&) {}

}  // namespace orvane
