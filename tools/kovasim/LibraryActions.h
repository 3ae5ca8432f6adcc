// The library's own requests of a kovasim run, made through device objects at their times, and
// the devices as device objects read them at the end.
#pragma once

#include "LibraryReport.h"

namespace vesk::kova {
class bus_impl;
}

namespace kovasim {

struct Options;

// Carries out every --lib-read, --lib-set and --lib-firmware at its time, in time order (ties in
// command-line order), on the calling thread of the library's process; the lock is taken per
// request, never across a wait.
void run_library_actions(vesk::kova::bus_impl& bus, const Options& options, LibraryReport& report);
// Every device the bus lists, read by a fresh device object.
std::vector<LibraryDevice> library_devices(vesk::kova::bus_impl& bus,
                                           std::vector<std::string>& errors);

}  // namespace kovasim
