// The timed events of a kovasim run (bus resets, later plugging and unplugging, the user
// process's open and setters), played on the machine clock in time order.
#pragma once

#include <string>
#include <vector>

namespace sim {
class Machine;
}

namespace kovasim {

struct Options;
class UserClient;
class HostSession;
class AppSession;
class LibraryClient;

// Runs the machine for options.seconds after boot, carrying out each event at its time; the
// user process opens the control device at the start and sends the setters. With an ASIO host
// every device loops its inputs back (those plugged in later too) and the host starts as soon as
// the driver streams; it is left running. With an application (the tone, the MIDI notes) the
// devices loop back likewise, and each application starts once the driver has settled (and those
// before it that end first have ended) and keeps going for the rest of the run, taking steps in
// turn with the others (its steps move the machine clock); it is left running.
// Without --seconds the run lasts past the options' last timed request and, with `library`, until
// the library client has made its requests.
void run_scenario(sim::Machine& machine, const Options& options, UserClient& user,
                  HostSession* asio, const std::vector<AppSession*>& apps = {},
                  const LibraryClient* library = nullptr);
// Lets a rebuild under way at the end of the run finish and the streams it built start (talk
// streams wait for the clock master's timing), at most 10 s of machine time, so the report shows
// a settled state.
void let_driver_finish(sim::Machine& machine);
// A user process still refused as busy when the run ends goes on trying every 100 ms, as the
// library does, for at most 10 s of machine time, so a short run reports the driver it opened
// rather than a busy answer it was given while the driver settled.
void finish_open(sim::Machine& machine, UserClient& user);
// The one line a session reports when --seconds ended the run before it measured anything.
std::string too_short(double ran_seconds, const std::string& before_what);

}  // namespace kovasim
