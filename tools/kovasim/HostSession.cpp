#include "HostSession.h"

#include <algorithm>
#include <cstring>

#include "SpeakerChannels.h"
#include "asiohost/AsioHost.h"
#include "kernel/emu/Kernel.h"
#include "kernel/emu/Io.h"
#include "kova/interface.h"
#include "orvane/Inspect.h"
#include "sim/Machine.h"

namespace kovasim {

namespace {

constexpr double kCommonRates[] = {32000, 44100, 48000, 88200, 96000, 176400, 192000};

// Buffers can be made once the streams run and no rebuild is under way.
bool bus_streaming(sim::Machine& machine) {
  const orvane::BusSnapshot bus =
      orvane::snapshot_bus(machine.kernel().io().find_driver(kova::kServiceName));
  return !bus.busy && !bus.streams.empty() &&
         std::all_of(bus.streams.begin(), bus.streams.end(),
                     [](const auto& stream) { return stream.started; });
}

// A rebuild is pending or under way: while it has dropped the audio child the driver refuses
// every open of its control device.
bool bus_rebuilding(sim::Machine& machine) {
  return orvane::snapshot_bus(machine.kernel().io().find_driver(kova::kServiceName)).busy;
}

std::string without_line_end(std::string message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message;
}

// The driver still holds a device (one being removed included).
bool has_device(sim::Machine& machine) {
  return !orvane::snapshot_devices(machine.kernel().io().find_driver(kova::kServiceName)).empty();
}

}  // namespace

HostSession::HostSession(sim::Machine& machine, std::string module_path, int32_t frames,
                         uint32_t shared_positions)
    : machine_(machine),
      process_(machine.create_process("asio host")),
      module_path_(std::move(module_path)),
      frames_(frames),
      shared_positions_(shared_positions) {}

HostSession::~HostSession() {
  finish();
  machine_.kernel().destroy_process(process_);
}

uint32_t HostSession::missed_now() const {
  return orvane::snapshot_bus(machine_.kernel().io().find_driver(kova::kServiceName)).counters[4];
}

HostSession::Progress HostSession::fail(std::string call, int32_t result, std::string message) {
  report_.errors.push_back({std::move(call), result, without_line_end(std::move(message))});
  done_ = true;
  refused_ = true;
  return Progress::kFailed;
}

HostSession::Progress HostSession::try_start() {
  if (done_) return Progress::kFailed;
  kern::ProcessScope acting(process_);
  if (started_) {
    if (!reset_requested()) return Progress::kRunning;
    run_end();
  }
  if (host_ == nullptr) {
    const Progress loaded = load();
    if (loaded != Progress::kRetry) return loaded;
  }
  if (host_ == nullptr || !bus_streaming(machine_)) return Progress::kRetry;
  if (buffers_ && reset_requested()) {
    // The driver asked for a reset before the start (the rebuild our own size made, say).
    const Progress renewed = renew();
    if (renewed != Progress::kRetry) return renewed;
    if (host_ == nullptr || !bus_streaming(machine_)) return Progress::kRetry;
  }
  return buffers_ ? start() : create_buffers();
}

bool HostSession::reset_requested() const {
  return host_->reset_requests() != resets_seen_;
}

// As a host application does first: load, create, init (the driver waits out a rebuild itself).
HostSession::Progress HostSession::load() {
  if (module_ == nullptr) {
    module_ = std::make_unique<asiohost::Module>(module_path_);
    if (!module_->loaded()) return fail("load", 0, module_->error());
  }
  host_ = std::make_unique<asiohost::Host>(*module_);
  if (host_->driver() == nullptr) return fail("create", 0, "no driver instance");
  if (host_->init()) {
    refused_during_rebuild_.clear();
    refused_since_ = -1;
    return Progress::kRetry;
  }
  // Refused during a rebuild, or while a device is going: a host tries again once the driver is
  // done, as a user would, for a bounded time. With no device left the refusal is for good.
  const int64_t now = machine_.now();
  if (refused_since_ < 0) refused_since_ = now;
  const bool transient = bus_rebuilding(machine_) || has_device(machine_);
  if (!transient)
    return fail("init", 0,
                without_line_end(host_->error_message()) +
                    (now == refused_since_ ? "" : " (no device left)"));
  if (now - refused_since_ > kOpenRetryLimit100ns)
    return fail("init", 0,
                without_line_end(host_->error_message()) + " (still refused after " +
                    std::to_string(kOpenRetryLimit100ns / 10'000'000) + " s of retries)");
  ++report_.opens_retried;
  refused_during_rebuild_ = host_->error_message();
  host_->release();
  host_.reset();
  return Progress::kRetry;
}

// What a host does on a reset request: the buffers go, the instance goes, and a new one starts
// over (the devices, and with them the channels, may have changed).
HostSession::Progress HostSession::renew() {
  resets_answered_ += host_->reset_requests();
  if (buffers_) {
    const ASIOError disposed = host_->dispose_buffers();
    buffers_ = false;
    if (disposed != ASE_OK) return fail("disposeBuffers", disposed);
  }
  host_->release();
  host_.reset();
  return load();
}

// The queries once the bus streams, then createBuffers(SIZE). A size other than the stored one
// rebuilds the streams, which resets the client: the start waits for the bus to stream again.
HostSession::Progress HostSession::create_buffers() {
  if (!queried_) {
    IASIO& driver = *host_->driver();
    char name[kAsioNameBytes] = {};
    driver.getDriverName(name);
    report_.driver_name = std::string(name, strnlen(name, sizeof name));
    auto& sizes = report_.buffer_sizes;
    const ASIOError sized =
        driver.getBufferSize(&sizes.min, &sizes.max, &sizes.preferred, &sizes.granularity);
    if (sized != ASE_OK) return fail("getBufferSize", sized);
    for (const double rate : kCommonRates)
      if (driver.canSampleRate(rate) == ASE_OK) report_.sample_rates.push_back(rate);
    queried_ = true;
  }
  // The speaker map cannot change while the instance is open (it locks the bus's parameters), and
  // a rebuild it waited for is over: the channels read now hold for these buffers.
  asiohost::ChannelsLeftOut left_out;
  if (shared_positions_ != 0) {
    const std::optional<SpeakerChannels> shared = speaker_channels(shared_positions_);
    if (!shared) return Progress::kRetry;
    left_out.outputs.assign(shared->outputs.begin(), shared->outputs.end());
    left_out.inputs.assign(shared->inputs.begin(), shared->inputs.end());
    report_.outputs_left_out = left_out.outputs;
    report_.inputs_left_out = left_out.inputs;
  }
  resets_seen_ = host_->reset_requests();
  const ASIOError created = host_->create_buffers(frames_, left_out);
  if (created != ASE_OK) return fail("createBuffers", created);
  buffers_ = true;
  return Progress::kRetry;
}

HostSession::Progress HostSession::start() {
  // The latencies that hold for the buffers made.
  host_->driver()->getLatencies(&report_.input_latency, &report_.output_latency);
  missed_before_ = missed_now();
  const ASIOError started = host_->start();
  if (started != ASE_OK) return fail("start", started);
  started_ = true;
  return Progress::kRunning;
}

uint64_t HostSession::loopback_errors_so_far() const {
  return report_.loopback_errors + (started_ ? host_->loopback_errors() : 0);
}

// One run's figures join the session's; the driver is stopped.
void HostSession::run_end() {
  const ASIOError stopped = host_->stop();
  report_.seconds += run_seconds();
  report_.switches += host_->switches();
  report_.missed += missed_now() - missed_before_;
  report_.frames_checked += host_->frames_checked();
  report_.loopback_errors += host_->loopback_errors();
  started_ = false;
  if (stopped != ASE_OK) report_.errors.push_back({"stop", stopped, {}});
}

// A half's length in machine time, 100 ns; 0 when the rate is unknown.
int64_t HostSession::half_length() const {
  ASIOSampleRate rate = 0;
  if (host_->driver()->getSampleRate(&rate) != ASE_OK || rate <= 0) return 0;
  return int64_t(double(frames_) / rate * 1e7 + 0.5);
}

// The time the halves the host answered took: from one half before the first switch (a start
// takes effect some cycles later, so not from the start) to the last switch. Neither the wait for
// the first half nor a stop some time after the streams went (a device gone) counts.
double HostSession::run_seconds() const {
  const int64_t first = host_->first_switch_time();
  const int64_t half = half_length();
  if (first == 0 || half == 0) return 0;
  return double(host_->last_switch_time() - (first - half)) / 1e7;
}

void HostSession::finish() {
  if (host_ == nullptr) {
    // The run ended before an instance refused during a rebuild could start again.
    if (!done_ && !refused_during_rebuild_.empty())
      report_.errors.push_back({"init", 0, without_line_end(refused_during_rebuild_)});
    done_ = true;
    return;
  }
  kern::ProcessScope acting(process_);
  // A run that ended before the host could start says what it was waiting for.
  if (!started_ && !done_)
    report_.errors.push_back({buffers_ ? "start" : "createBuffers", 0,
                              "the driver was not streaming before the end of the run"});
  if (started_) run_end();
  if (buffers_) {
    const ASIOError disposed = host_->dispose_buffers();
    buffers_ = false;
    if (disposed != ASE_OK) report_.errors.push_back({"disposeBuffers", disposed, {}});
  }
  report_.reset_requests = resets_answered_ + host_->reset_requests();
  host_->release();
  host_.reset();
  module_.reset();
  done_ = true;
}

}  // namespace kovasim
