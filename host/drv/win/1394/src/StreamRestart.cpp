// The talk restart and the restart work: the engines' way back to the PASSIVE_LEVEL side.
#include "Engines.h"

namespace orvane {

void talk_restart(SystemObject&) {}

void stream_restart(SystemObject&) {}

}  // namespace orvane
