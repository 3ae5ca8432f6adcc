// When the last thing the command line asks for at a time is due (see Options.h).
#include <algorithm>
#include <sstream>

#include "Options.h"

namespace kovasim {

// The latest time among resets, plug events, setters, stall ends and library requests, or 0 when
// there are none.
double last_timed_request(const Options& options) {
  double last = 0;
  // Keeps the running maximum: resets at 2 and 5 s with a stall at 3 s lasting 4 s give 7.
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

std::string check_events_within_run(const Options& options) {
  if (!options.seconds_given) return {};  // the run lasts past its last event
  // The first event past the end, named as it was given.
  std::ostringstream late;
  // tellp() stays 0 until something is written, so only the first late request is named, checked
  // in this order: bus resets, plug events, stalls by their start, packet faults, setters, then
  // --asio-at.
  const auto after_end = [&](double at) { return late.tellp() == 0 && at > options.seconds; };
  for (double reset : options.bus_resets)
    if (after_end(reset)) late << "--bus-reset-at " << reset;
  using Events = std::pair<const char*, const std::vector<Options::Timed>*>;
  for (const auto& [option, events] :
       {Events{"--unplug", &options.unplugs}, Events{"--plug", &options.plugs},
        Events{"--remove", &options.removes}, Events{"--replug", &options.replugs}})
    for (const Options::Timed& event : *events)
      if (after_end(event.at)) late << option << ' ' << event.what << '@' << event.at;
  for (const Options::Stall& stall : options.stalls)
    if (after_end(stall.at))
      late << "--stall " << stall.device << '@' << stall.at << ':' << stall.seconds;
  for (const Options::PacketFault& fault : options.packet_faults)
    if (after_end(fault.at))
      late << (fault.kind == Options::PacketFault::Kind::kLose   ? "--lose "
               : fault.kind == Options::PacketFault::Kind::kLate ? "--late "
                                                                  : "--corrupt ")
           << fault.device << ':' << fault.percent << '@' << fault.at << ':' << fault.seconds;
  for (const Options::Setter& setter : options.setters)
    if (after_end(setter.at)) late << setter.given;
  if (options.asio_at && after_end(*options.asio_at)) late << "--asio-at " << *options.asio_at;
  // Nothing is late: no message.
  if (late.tellp() == 0) return {};
  // For example --seconds 10 with --bus-reset-at 12 gives "--bus-reset-at 12 is timed after the
  // run ends (--seconds 10): takes a time of at most 10 s, or give a longer --seconds".
  std::ostringstream line;
  line << late.str() << " is timed after the run ends (--seconds " << options.seconds
       << "): takes a time of at most " << options.seconds << " s, or give a longer --seconds";
  return line.str();
}

}  // namespace kovasim
