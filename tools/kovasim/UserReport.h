// What kovasim's user process saw of the driver: the records it read at the end, the events it
// counted and the requests that failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "EventWatch.h"
#include "kova/records.h"

namespace kovasim {

struct UserError {
  std::string key;   // "option" for a setter from the command line, else "request"
  std::string what;  // the option as given ("--rate 4@3") or the request ("open", ...)
  uint32_t error;    // Win32 error
};

struct UserReport {
  std::optional<BUS_STATE> bus_state;  // unset when it could not be read
  std::optional<BUS_COUNTERS> counters;
  EventCounts events{};
  std::vector<UserError> errors;
};

}  // namespace kovasim
