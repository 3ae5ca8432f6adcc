// The synthesizer properties of a MIDI miniport's node.
#pragma once

#include "ks/portcls.h"

namespace orvane::midi {

extern const PCAUTOMATION_TABLE synth_automation;

}  // namespace orvane::midi
