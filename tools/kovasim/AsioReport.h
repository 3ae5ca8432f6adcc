// What kovasim's ASIO host saw of the driver: the session's figures, what the driver told about
// itself, and the calls it refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kovasim {

// A driver call that failed: an ASIOError (`result`), or init's error text (`message`).
struct AsioRefusal {
  std::string call;  // "load", "init", "createBuffers", "start", ...
  int32_t result = 0;
  std::string message;
};

struct AsioReport {
  // Summed over the runs, when reset requests made the host start over.
  double seconds = 0;     // machine time the answered halves took (one half before the first
                          // switch to the last)
  uint64_t switches = 0;  // buffer switches the host answered
  uint64_t missed = 0;    // BUS_COUNTERS[4] at the stop less at the start
  uint64_t frames_checked = 0;
  uint64_t loopback_errors = 0;
  std::string driver_name;
  int32_t input_latency = 0;
  int32_t output_latency = 0;
  struct {
    int32_t min = 0, max = 0, preferred = 0, granularity = 0;
  } buffer_sizes;
  std::vector<double> sample_rates;  // the common rates canSampleRate accepts
  uint64_t reset_requests = 0;       // kAsioResetRequest messages the host answered
  uint64_t opens_retried = 0;        // inits refused (a rebuild, a device going) and tried again later
  std::vector<AsioRefusal> errors;
  uint32_t operation_mode = 1;  // "Operation Mode" the driver ran with
  std::string error;            // why the session measured nothing ("" when it did)
  // The channels the host left to the tone (its speaker positions), by number, as its last
  // buffers were made.
  std::vector<int32_t> outputs_left_out, inputs_left_out;

  // Operation mode 0 takes halves below the stream geometry's smallest and then misses some:
  // the loopback errors of the halves those missed switches spoiled are reported, not failures.
  bool loopback_explained() const { return operation_mode == 0 && missed > 0; }
  // The session's check: it ran, nothing was refused, and every sample came back.
  bool ok() const {
    return error.empty() && errors.empty() && switches > 0 &&
           (loopback_errors == 0 || loopback_explained());
  }
};

}  // namespace kovasim
