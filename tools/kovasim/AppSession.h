// An application kovasim runs in a user process of the machine while the scenario plays: it
// starts once the driver is ready and then takes steps, each of which normally moves the clock.
#pragma once

#include <cstdint>

namespace kovasim {

class AppSession {
 public:
  virtual ~AppSession() = default;
  virtual bool running() const = 0;
  // One attempt to start: false while the driver is not ready (tried again later) or when the
  // application failed (it reports why).
  virtual bool try_start() = 0;
  virtual void step() = 0;
  // Steps in a row that may leave the clock where it was before the scenario moves it itself.
  virtual int quiet_steps() const = 0;
  // The longest a step may wait for its own requests: short when other applications share the
  // thread and need their steps in time. Applications that poll ignore it.
  virtual void set_wait_limit(uint32_t /*ms*/) {}
  // Seconds of data measured so far, from when the streams first carried it back.
  virtual double measured_seconds() const = 0;
  // The application stopped for good (its work done, or an error it reports): the run need not
  // wait for it.
  virtual bool gave_up() const = 0;
  // The applications after it start only once it stopped for good.
  virtual bool ends_before_the_next() const { return false; }
  // The prefix of its figures on a --progress line ("tone" gives tone_s and tone_gave_up).
  virtual const char* progress_name() const = 0;
};

}  // namespace kovasim
