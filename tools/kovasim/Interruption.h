// A time an application's data did not come back: its pins closed and were opened again (the
// device's interface went, a request failed, the bus rate changed), or what came back was a
// dropout (silence, notes lost in a row). Times are machine seconds from the session's start.
#pragma once

#include <cstdint>
#include <string>

namespace kovasim {

struct Interruption {
  double from_s = 0;
  double to_s = -1;  // back again; < 0: not by the end
  std::string cause;
  uint64_t frames = 0;  // silence that came back: its length (0: not one)
};

}  // namespace kovasim
