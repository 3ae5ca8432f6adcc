// When the last thing the command line asks for at a time is due (see Options.h).
#include <algorithm>

#include "Options.h"

namespace kovasim {

double last_timed_request(const Options& options) {
  double last = 0;
  const auto at = [&last](double seconds) { last = std::max(last, seconds); };
  for (double reset : options.bus_resets) at(reset);
  for (const auto* events : {&options.unplugs, &options.plugs, &options.removes, &options.replugs})
    for (const Options::Timed& event : *events) at(event.at);
  for (const Options::Setter& setter : options.setters) at(setter.at);
  // A stall is over once the device sends again.
  for (const Options::Stall& stall : options.stalls) at(stall.at + stall.seconds);
  for (const Options::LibraryRead& read : options.lib_reads) at(read.at);
  for (const Options::LibrarySet& set : options.lib_sets) at(set.at);
  if (options.lib_firmware) at(options.lib_firmware->at);
  return last;
}

}  // namespace kovasim
