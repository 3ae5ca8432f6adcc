// The library's own requests of a kovasim run, made through device objects at their times, and
// the devices as device objects read them at the end.
#pragma once

#include "LibraryReport.h"

#include "reference.h"

namespace vesk::kova {
class bus_impl;
}

namespace kovasim {

struct Options;

// Where the requests run: the bus the library lists at the time, and the wait for a request's
// time (the host keeps pumping its messages meanwhile).
class LibraryHost {
 public:
  virtual ~LibraryHost() = default;
  // Empty while the library lists no bus.
  virtual vesk::kova::reference<vesk::kova::bus_impl> current_bus() = 0;
  virtual void wait_until(double seconds) = 0;
};

// Carries out every --lib-read, --lib-set and --lib-firmware at its time, in time order (ties in
// command-line order), on the calling thread of the library's process, each on the bus listed at
// that time; the lock is taken per request, never across a wait.
void run_library_actions(LibraryHost& host, const Options& options, LibraryReport& report);
// Every device the bus lists, read by a fresh device object.
std::vector<LibraryDevice> library_devices(vesk::kova::bus_impl& bus,
                                           std::vector<std::string>& errors);

}  // namespace kovasim
