// The library's own requests of a kovasim run, made through the facade at their times, and the
// devices as the facade shows them at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "LibraryReport.h"
#include "vesk/kova_interface.h"

namespace kovasim {

struct Options;

// What the requests run against: the facade, the wait for a request's time (the host pumps its
// messages meanwhile), and what a call left behind.
class LibraryHost {
 public:
  virtual ~LibraryHost() = default;
  virtual KovaInterface& facade() = 0;
  // False when the run ended first: the requests still to come are not sent.
  virtual bool wait_until(double seconds) = 0;
  // Runs `call`; the failures the library traced meanwhile (their trace lines), and whether it
  // sent any control code.
  struct Outcome {
    std::vector<std::string> failures;
    bool sent = false;
  };
  virtual Outcome outcome_of(const std::function<void()>& call) = 0;
  // The one setting the facade does not offer: a device's state, through the process's own
  // handle to the control device. False when the driver refused it.
  virtual bool device_state_set(uint32_t slot, uint32_t state) = 0;
};

// Carries out every --lib-read, --lib-set and --lib-firmware at its time, in time order (ties in
// command-line order), on the calling thread; every call that failed goes to report.errors with
// what the library traced for it.
void run_library_actions(LibraryHost& host, const Options& options, LibraryReport& report);
// The device handle the facade lists for `slot`; null when none.
void* device_in_slot(KovaInterface& facade, uint32_t slot);
// The devices the facade lists, in list (GUID) order.
std::vector<void*> listed_devices(KovaInterface& facade);
// Every listed device as the facade and its registers show it.
std::vector<LibraryDevice> library_devices(KovaInterface& facade);
// The version the device's loader reports now ("major.minor"), asked through register access;
// empty when it cannot be read.
std::string loader_version(KovaInterface& facade, void* device);

}  // namespace kovasim
