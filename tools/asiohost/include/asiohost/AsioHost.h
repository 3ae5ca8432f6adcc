// A test ASIO host: loads OrvaneFirewireAsio as a host application does (dlopen, the class object,
// an instance asked for as IASIO), drives it through init, the queries, createBuffers, start, stop
// and disposeBuffers, and answers every buffer switch by writing a pattern into the output half
// and reading the input half. Not a feature of the system: the tests and kovasim use it.
//
// Every call must come from a thread joined to the machine and acting for the host's process
// (kern::ThreadScope, kern::ProcessScope); the driver's notification thread runs the callbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "asio/asio.h"
#include "com/module.h"

namespace sim {
class Machine;
}

namespace asiohost {

// The module, loaded with dlopen (RTLD_NOW: a Win32 name the executable does not export fails the
// load). Unloaded with the object, when the module says it may be.
class Module {
 public:
  explicit Module(const std::string& path);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  const std::string& error() const { return error_; }
  // A new instance: DllGetClassObject for the driver's class, then CreateInstance asked for IASIO
  // by the same identifier. Null on failure, with `*result` set when given.
  IASIO* create(HRESULT* result = nullptr);
  HRESULT can_unload_now() const;
  // An export of the module; null when it has none.
  void* symbol(const char* name) const;

 private:
  void* handle_ = nullptr;
  DllGetClassObjectFunction* get_class_object_ = nullptr;
  DllCanUnloadNowFunction* can_unload_now_ = nullptr;
  std::string error_;
};

struct BufferSizes {
  int32_t min = 0;
  int32_t max = 0;
  int32_t preferred = 0;
  int32_t granularity = 0;
};

struct HostOptions {
  bool time_info = true;  // answers kAsioSupportsTimeInfo: bufferSwitchTimeInfo, else bufferSwitch
  bool no_lock = false;   // future(kAsioSelectorNoLock) before init
  uint32_t callback_ms = 0;       // a slow host: each switch takes this long (machine time)
  bool release_on_reset = false;  // drops the driver inside its reset request
};

// Channels the host makes no buffers for, by number: another application plays and records them,
// so the host neither writes into them nor checks what they bring back.
struct ChannelsLeftOut {
  std::vector<int32_t> outputs;
  std::vector<int32_t> inputs;
};

// What the host writes into output `channel` at `frame` (counted from its start): 24 significant
// bits in the top of the word, as the driver sends them (bits 31..8): a mark bit, the channel's low
// 7 bits and the frame's low 16 bits. A device that loops its inputs back returns it unchanged.
uint32_t pattern(uint32_t channel, uint64_t frame);

// One driver instance and the host's side of it. At most kMaxHosts live at once: the callbacks
// carry no context, so each host has callbacks of its own.
class Host {
 public:
  static constexpr int kMaxHosts = 8;

  Host(Module& module, HostOptions options = {});
  ~Host();  // disposes the buffers and releases the driver when that was not done
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  IASIO* driver() const { return driver_; }
  bool init();
  std::string error_message() const;
  // Buffers for every input and every output but those left out, `frames` per half (0: the
  // preferred size).
  ASIOError create_buffers(int32_t frames = 0, const ChannelsLeftOut& left_out = {});
  ASIOError dispose_buffers();
  ASIOError start();
  ASIOError stop();
  // The last reference goes; true when it was the last.
  bool release();

  // ---- what the callbacks saw (read while the driver is stopped, or as atomics) ---------------
  int32_t frames() const { return frames_; }
  const std::vector<ASIOBufferInfo>& buffers() const { return infos_; }
  uint64_t switches() const { return switches_.load(); }
  uint64_t reset_requests() const { return reset_requests_.load(); }
  // Machine time of each reset request, 100 ns.
  std::vector<int64_t> reset_times() const;
  // Switches that named the same half as the one before.
  uint64_t repeated_halves() const { return repeated_halves_.load(); }
  // With time info: switches whose position did not grow by the buffer size or whose stamp did
  // not rise.
  uint64_t position_errors() const { return position_errors_.load(); }
  uint64_t last_position() const { return last_position_.load(); }
  // Machine time of the first and the last switch since the start, 100 ns; 0 before the first.
  int64_t first_switch_time() const { return first_switch_time_.load(); }
  int64_t last_switch_time() const { return last_switch_time_.load(); }
  bool released_in_callback() const { return released_in_callback_.load(); }
  // Input samples read at the last switch, per input channel.
  std::vector<std::vector<int32_t>> inputs() const;
  // Input samples compared with the output pattern they carry back, and those that differed.
  uint64_t frames_checked() const { return frames_checked_.load(); }
  uint64_t loopback_errors() const { return loopback_errors_.load(); }
  // Per input channel: the frames its output takes to come back, -1 while none came back.
  std::vector<int64_t> loop_delays() const;

 private:
  friend struct Callbacks;
  void on_switch(int32_t index, const ASIOTime* time);
  int32_t on_message(int32_t selector);
  void check_input(size_t channel, const int32_t* samples);

  // An input's loop: the output it carries and how many frames later, from its first pattern.
  struct Loop {
    bool locked = false;
    uint32_t output = 0;
    uint64_t delay = 0;
  };

  Module& module_;
  HostOptions options_;
  int slot_ = -1;
  IASIO* driver_ = nullptr;
  ASIOCallbacks callbacks_{};
  int32_t frames_ = 0;
  int32_t inputs_count_ = 0;
  int32_t outputs_count_ = 0;
  std::vector<ASIOBufferInfo> infos_;
  bool buffers_ = false;

  std::atomic<uint64_t> switches_{0};
  std::atomic<uint64_t> reset_requests_{0};
  std::atomic<uint64_t> repeated_halves_{0};
  std::atomic<uint64_t> position_errors_{0};
  std::atomic<uint64_t> last_position_{0};
  std::atomic<int64_t> first_switch_time_{0};
  std::atomic<int64_t> last_switch_time_{0};
  std::atomic<bool> released_in_callback_{false};
  std::atomic<uint64_t> frames_checked_{0};
  std::atomic<uint64_t> loopback_errors_{0};
  int32_t last_index_ = -1;
  uint64_t last_stamp_ = 0;
  uint64_t counted_ = 0;     // switches since start
  uint64_t frame_ = 0;       // frames written to the outputs since start
  mutable std::mutex lock_;  // the reset times and the input samples
  std::vector<int64_t> reset_times_;
  std::vector<std::vector<int32_t>> input_samples_;
  std::vector<Loop> loops_;
};

// ---- one whole session, as kovasim runs it -----------------------------------------------------
struct SessionOptions {
  std::string module_path;
  int32_t frames = 0;  // per half; 0: the preferred size
  double seconds = 1.0;
  HostOptions host;
};

struct Figures {
  bool ok = false;
  std::string error;   // what failed, when !ok
  double seconds = 0;  // machine time from start to stop
  uint64_t switches = 0;
  uint32_t missed = 0;  // BUS_COUNTERS[4] grew by this during the session
  uint64_t frames_checked = 0;
  uint64_t loopback_errors = 0;
  std::string driver_name;
  int32_t input_latency = 0;
  int32_t output_latency = 0;
  BufferSizes buffer_sizes;
  std::vector<double> sample_rates;  // the common rates canSampleRate accepts
};

// Loads the module into a new process "asio host" of `machine`, runs one host for
// `options.seconds` of machine time and ends everything it made. Call on a thread joined to the
// machine (sim::Machine joins the thread that made it), with the devices streaming.
Figures run_session(sim::Machine& machine, const SessionOptions& options);

}  // namespace asiohost
