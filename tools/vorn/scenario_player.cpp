/*
 * Plays kovasim's timeline on a machine thread: the constructor queues events and starts play(),
 * which waits on machine time before each one, and stop() sets stopping_, wakes the wait, joins,
 * and returns the failed setters.
 */
#include "scenario_player.h"

#include <chrono>
#include <utility>

#include "kernel/emu/Kernel.h"
#include "sim/Machine.h"

namespace vorn_host {

ScenarioPlayer::ScenarioPlayer(sim::Machine& machine, const kovasim::Options& options,
                               int64_t boot)
    : machine_(machine), boot_(boot) {
  kovasim::apply_crystals(machine, options);
  if (!options.setters.empty()) {
    user_.emplace(machine);
    // The setters need the other process open, so opening it is the first event, at 0 s.
    timeline_.add(0.0, [this](sim::Machine& m) { open_user(m); });
  }
  timeline_.add_machine_events(options, false);
  if (user_) timeline_.add_setters(options, *user_);
  if (!timeline_.empty()) thread_ = std::thread([this] { play(); });
}

ScenarioPlayer::~ScenarioPlayer() { stop(); }

void ScenarioPlayer::open_user(sim::Machine& machine) {
  if (!user_->try_open())
    timeline_.add(double(machine.now() - boot_) / 1e7 + 0.1, [this](sim::Machine& m) { open_user(m); });
}

bool ScenarioPlayer::wait_until(double seconds) {
  std::unique_lock guard(lock_);
  for (;;) {
    if (stopping_) return false;
    const double left = seconds - double(machine_.now() - boot_) / 1e7;
    if (left <= 0) return true;
    // After any wake the loop checks stopping_ and machine time again, so an early wake just waits
    // once more.
    wake_.wait_for(guard, std::chrono::duration<double>(left));
  }
}

void ScenarioPlayer::play() {
  // The events act on the machine as one of its threads.
  kern::ThreadScope joined(machine_.kernel(), "scenario");
  while (!timeline_.empty() && wait_until(timeline_.next_at())) timeline_.take_next()(machine_);
  if (!user_) return;
  user_->close();
  for (const auto& error : user_->report().errors)
    failed_ += error.what + ": error " + std::to_string(error.error) + "\n";
}

std::string ScenarioPlayer::stop() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  return std::exchange(failed_, {});
}

}  // namespace vorn_host
