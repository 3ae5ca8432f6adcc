// kovasim's ASIO host: loads the ASIO driver module into a process of its own and drives it as a
// host application does, for the whole run, with SIZE frames a half.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "AsioReport.h"

namespace sim {
class Machine;
}
namespace kern {
class Process;
}
namespace asiohost {
class Module;
class Host;
}  // namespace asiohost

namespace kovasim {

class HostSession {
 public:
  // `shared_positions`: the audio filter's first speaker positions another application plays
  // (the tone); the host makes no buffers for their channels, so neither disturbs the other.
  HostSession(sim::Machine& machine, std::string module_path, int32_t frames,
              uint32_t shared_positions = 0);
  ~HostSession();  // finish()
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  enum class Progress {
    kRunning,  // started
    kRetry,    // the bus is not streaming yet, or the buffers were just made: call again later
    kFailed,   // a refusal (in the report) ended the session
  };
  // One step towards a running host, and while it runs, the answer to a reset request the driver
  // made: the host stops, lets the instance go and starts over with a new one. The caller keeps
  // calling until it answers kFailed.
  Progress try_start();
  // Stops, disposes the buffers and releases the driver; the figures are final after it.
  void finish();
  const AsioReport& report() const { return report_; }
  // Seconds of answered halves so far, over every run of the host.
  double measured_seconds() const { return report_.seconds + (started_ ? run_seconds() : 0); }
  // Loopback errors so far, over every run of the host.
  uint64_t loopback_errors_so_far() const;
  // A refusal ended the session.
  bool gave_up() const { return done_; }
  // A refusal ended the session before the run did (not a run too short for it).
  bool refused() const { return refused_; }

 private:
  Progress fail(std::string call, int32_t result, std::string message = {});
  Progress load();
  Progress create_buffers();
  Progress start();
  Progress renew();
  void run_end();
  bool reset_requested() const;
  uint32_t missed_now() const;
  int64_t half_length() const;
  double run_seconds() const;

  sim::Machine& machine_;
  kern::Process& process_;
  std::string module_path_;
  int32_t frames_;
  uint32_t shared_positions_;
  std::unique_ptr<asiohost::Module> module_;
  std::unique_ptr<asiohost::Host> host_;
  bool queried_ = false;
  bool buffers_ = false;
  bool started_ = false;
  bool done_ = false;
  bool refused_ = false;
  // The last init the driver refused while it rebuilt or a device went; empty once an init
  // succeeds.
  std::string refused_during_rebuild_;
  int64_t refused_since_ = -1;  // machine time of the first refusal since the last open
  // How long a host keeps retrying a refused open (100 ns units).
  static constexpr int64_t kOpenRetryLimit100ns = int64_t(10) * 10'000'000;
  uint64_t resets_seen_ = 0;      // the instance's reset requests when its buffers were made
  uint64_t resets_answered_ = 0;  // reset requests of the instances let go
  uint32_t missed_before_ = 0;
  AsioReport report_;
};

}  // namespace kovasim
