// Which output channel of a session comes back on which input channel when the simulated devices
// loop their inputs back (a device's TX entry e sends what its RX entry e received, channel by
// channel).
#pragma once

#include <vector>

#include "asioclient/LoopbackCheck.h"
#include "kernel/io.h"

namespace asioclient {

// Read from a loaded OrvaneFirewire while the machine is quiet. The channel tables list the
// channels stream by stream in stream-index order (talk streams for the outputs, listen streams
// for the inputs), so a stream's first channel is the sum of the channels of the streams before
// it. Output channel c of the talk stream that feeds device D's RX entry e comes back as channel
// c of the listen stream that carries D's TX entry e, for c below both entries' counts. The
// composed names are compared with the table's as a check of that order: when any differs, or a
// stream has no entry to match, nothing is paired (the check then compares no frame, which shows).
std::vector<LoopbackPair> loopback_pairs(PDRIVER_OBJECT driver);

}  // namespace asioclient
