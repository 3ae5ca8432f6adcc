// The class drivers over the bus driver's children: the audio driver (in the media setup class)
// and the MIDI driver, installed as a user's set-up would.
#pragma once

#include <string>

#include "sim/Machine.h"

namespace kovasim {

// Empty when both installed; else the line that says which did not, and its status.
std::string install_class_drivers(sim::Machine& machine);

}  // namespace kovasim
