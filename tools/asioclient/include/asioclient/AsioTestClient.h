// A user-mode ASIO session as the ASIO driver runs one, from its own emulated process: it opens
// \\.\OrvaneFirewire, sets the buffer size, opens a session with two auto-reset events, creates a
// buffer for every channel, starts, and answers each buffer switch from a platform thread by
// playing a pattern into every output half and reading every input half, then acknowledging.
// Every wait goes through the platform, so it runs in virtual time as well. A test tool: it can be
// made slow or silent, and it reports what it saw rather than failing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "asioclient/LoopbackCheck.h"
#include "kova/records.h"
#include "win32/windows.h"

namespace kern {
class Process;
}

namespace asioclient {

struct ClientOptions {
  uint32_t buffer_frames = 256;  // the host's buffer size: frames per half
  uint32_t ack_delay_ms = 0;     // slow: waits this long after each half before acknowledging
  bool silent = false;           // never acknowledges (nor plays or reads)
  // Machine time in 100 ns units (the clock every wait runs on).
  std::function<int64_t()> clock;
  // Asked once the session has its buffers: which outputs come back on which inputs. Pairs that
  // name a channel the session does not have are dropped.
  std::function<std::vector<LoopbackPair>()> loopback_pairs;
};

// A request the driver refused: the request failed (`error`, a Win32 error, and no status) or
// answered a nonzero status word (`status`, and `error` 0).
struct Refusal {
  std::string request;  // "open", "buffer_size_set", "asio_open", "buffers_create", ...
  std::optional<uint32_t> status;
  uint32_t error = 0;
  bool operator==(const Refusal&) const = default;
};

struct ClientReport {
  double seconds = 0;     // machine time from the start of the run to the stop request
  uint64_t switches = 0;  // switch events handled while started
  uint64_t missed = 0;    // BUS_COUNTERS[4] at the stop less at the start
  uint64_t frames_checked = 0;
  uint64_t loopback_errors = 0;
  std::vector<Refusal> errors;
};

class AsioTestClient {
 public:
  // Every request and the thread act for `process`.
  AsioTestClient(kern::Process& process, ClientOptions options);
  ~AsioTestClient();  // stop()
  AsioTestClient(const AsioTestClient&) = delete;
  AsioTestClient& operator=(const AsioTestClient&) = delete;

  enum class Progress {
    kRunning,  // started
    kRetry,    // the driver is busy or not streaming yet: call again later
    kFailed,   // a refusal (in the report) ended the attempt
  };
  // Goes as far as it can towards a running session, resuming where the last call stopped.
  Progress try_start();
  // Stops a running session, ends the thread, disposes of the buffers, closes the session and
  // every handle; what is left after a failed start is released the same way. Idempotent.
  void stop();
  // Complete once stop() has run.
  ClientReport report() const;

  // What the open reported (zeroed before it).
  const ASIO_OPEN& session() const { return *open_; }

 private:
  enum class Stage { kNone, kHandle, kSized, kOpen, kBuffers, kThread, kRunning, kDone };

  // DeviceIoControl with one record in and out; a failed request is refused with its error.
  bool request(const char* name, uint32_t code, void* record, uint32_t size);
  // request(), and a nonzero status word refused as well.
  bool request_status(const char* name, uint32_t code, void* record, uint32_t size,
                      const uint32_t& status);
  void refuse(const char* name, std::optional<uint32_t> status, uint32_t error);
  Progress fail();
  Progress open_handle();
  Progress size_set();
  Progress session_open();
  bool buffers_create();
  bool thread_start();
  bool run_start();
  std::optional<uint32_t> missed_counter();
  bool control(const char* name, uint32_t code);
  double run_seconds() const;

  static DWORD switch_thread(LPVOID self);
  void on_switch();

  kern::Process& process_;
  ClientOptions options_;
  Stage stage_ = Stage::kNone;
  HANDLE device_ = INVALID_HANDLE_VALUE;
  HANDLE switch_event_ = nullptr;
  HANDLE reset_event_ = nullptr;
  HANDLE thread_ = nullptr;
  std::unique_ptr<ASIO_OPEN> open_;
  std::unique_ptr<ASIO_BUFFERS> buffers_;
  bool failed_ = false;
  bool stopped_ = false;
  bool session_open_ = false;
  bool buffers_exist_ = false;
  bool running_ = false;
  // The last answer that made try_start wait; reported when the session never started.
  std::optional<Refusal> waiting_for_;

  // The shared words in this process.
  uint32_t* switch_count_ = nullptr;
  uint32_t* ack_count_ = nullptr;
  uint32_t* current_half_ = nullptr;
  uint64_t* time_stamp_ = nullptr;
  uint32_t* sample_position_ = nullptr;

  // The switch thread's state; read by others only once it has ended.
  std::atomic<bool> run_{false};
  std::atomic<bool> started_{false};
  uint64_t switches_ = 0;
  std::optional<uint64_t> first_stamp_ns_;
  uint64_t label_ = 0;  // the sample position, extended past 32 bits
  uint32_t last_position_ = 0;
  std::unique_ptr<LoopbackCheck> check_;
  std::vector<std::vector<int32_t>> input_copies_;  // what each input half held
  std::vector<std::span<const int32_t>> input_views_;

  std::optional<uint32_t> missed_before_;
  std::optional<uint32_t> missed_after_;
  int64_t started_at_ = 0;
  int64_t stop_requested_ = 0;
  ClientReport report_;
};

}  // namespace asioclient
