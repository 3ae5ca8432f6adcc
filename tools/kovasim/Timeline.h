// The timed events of a run on one timeline of seconds after boot: what the machine does (bus
// resets, unplugging, plugging back, removals, new devices, stalled transmitters) and the
// setters the user process sends. kovasim plays it on its machine clock; the panel's host plays
// the same events on its real-time machine.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

namespace sim {
class KovaDevice;
class Machine;
}  // namespace sim

namespace kovasim {

struct Options;
class UserClient;

class Timeline {
 public:
  using Event = std::function<void(sim::Machine&)>;

  Timeline() = default;
  // The events refer to the timeline's own record of unplugged devices.
  Timeline(const Timeline&) = delete;
  Timeline& operator=(const Timeline&) = delete;

  // Events of one time run in the order they were added.
  void add(double at, Event event);
  // The machine's events of the options; with `looping`, devices plugged in or back later loop
  // their inputs back.
  void add_machine_events(const Options& options, bool looping);
  // The options' setters, sent through `user` (which must outlive the timeline's run).
  void add_setters(const Options& options, UserClient& user);

  bool empty() const { return events_.empty(); }
  // Seconds after boot of the first event (the timeline must not be empty).
  double next_at() const { return events_.begin()->first; }
  // Removes the first event and hands it out.
  Event take_next();

 private:
  std::multimap<double, Event> events_;
  // The device each --unplug took out of a slot, for a --replug of that slot.
  std::map<uint32_t, sim::KovaDevice*> unplugged_;
};

// The device in the driver's slot `slot`; null when none holds it.
sim::KovaDevice* device_in_slot(sim::Machine& machine, uint32_t slot);
// The device sends back what it receives (the ASIO host and the applications record it).
void loop_back(sim::KovaDevice& device);
// Gives the devices in the options' slots their crystals' errors.
void apply_crystals(sim::Machine& machine, const Options& options);

}  // namespace kovasim
