// The kernel-streaming filters the class drivers registered, as an application would list them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {
class Machine;
}

namespace kovasim {

struct PinReport {
  std::string data_flow;      // "in" (into the filter) or "out"
  std::string communication;  // "sink" (a data pin an application opens) or "bridge"
  uint32_t instances;         // instances possible
};

struct FilterReport {
  std::string name;  // the node's friendly name; a port-class filter's: its interface's
  std::optional<std::string> reference;  // a port-class filter's subdevice name
  std::vector<std::string> categories;  // "AUDIO", "RENDER", "CAPTURE"
  std::vector<PinReport> pins;
  std::optional<uint32_t> speaker_mask;  // the audio filter's channel configuration
};

// Every started filter with an interface of an audio category. Call on a thread of the machine.
std::vector<FilterReport> gather_filters(sim::Machine& machine);

}  // namespace kovasim
