// The timed events of a kovasim run (bus resets, later plugging and unplugging), played on the
// machine clock in time order.
#pragma once

namespace sim {
class Machine;
}

namespace kovasim {

struct Options;

// Runs the machine for options.seconds after boot, carrying out each event at its time.
void run_scenario(sim::Machine& machine, const Options& options);
// Lets a rebuild under way at the end of the run finish (at most 10 s of machine time), so the
// report shows a settled state.
void let_driver_finish(sim::Machine& machine);

}  // namespace kovasim
