// kovasim's timed events (plugging, unplugging, bus resets, setters of another user process, ...)
// played on the panel's real-time machine while the GUI runs, each at its time after boot. The
// panel runs until it is closed, so every event is played, whatever --seconds says.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Options.h"
#include "Timeline.h"
#include "UserClient.h"

namespace vorn_host {

class ScenarioPlayer {
 public:
  // Starts playing at once when the options hold timed events; `boot` is the machine time the
  // events count from. The options must outlive the player.
  ScenarioPlayer(sim::Machine& machine, const kovasim::Options& options, int64_t boot);
  // stop()
  ~ScenarioPlayer();
  ScenarioPlayer(const ScenarioPlayer&) = delete;
  ScenarioPlayer& operator=(const ScenarioPlayer&) = delete;

  // The events not yet due are dropped; the other user process closes its handles. Returns the
  // setters that failed (refused by the driver, or sent before the process could open the
  // control device), one line each with the Win32 error.
  std::string stop();

 private:
  void play();
  // One attempt of the other process to open the control device; again in 100 ms while busy.
  void open_user(sim::Machine& machine);
  // Waits until `seconds` after boot or a stop; false on a stop.
  bool wait_until(double seconds);

  sim::Machine& machine_;
  int64_t boot_;
  std::optional<kovasim::UserClient> user_;  // only when there are setters
  kovasim::Timeline timeline_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
  std::string failed_;
};

}  // namespace vorn_host
