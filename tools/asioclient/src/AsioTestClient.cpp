/*
 * Drives one ASIO session of the bus driver from a user process, stage by stage. try_start resumes
 * at stage_, and each step that advances stage_ falls straight through to the next one, so on a
 * quiet driver a single call reaches kRunning. After the start, the switch thread answers each
 * switch event by playing patterns into the free half, copying and checking every input, and
 * acknowledging. stop() tears everything down in reverse order and fills the report from state
 * that the thread leaves once it has ended.
 */
#include "asioclient/AsioTestClient.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "kernel/emu/Kernel.h"
#include "kova/control_codes.h"

namespace asioclient {

namespace {

constexpr char kControlDevice[] = "\\\\.\\OrvaneFirewire";
// The ASIO driver sends these in client_param1 and client_param2; the bus driver ignores them.
constexpr uint32_t kClientParam = 24;
// A pattern that has not come back within this many frames (or 16 halves, when longer) is taken
// for lost.
constexpr uint32_t kGiveUpFrames = 16384;

// Records carry handles and user addresses as 32-bit values, so the pointer-sized handle is
// narrowed to fit.
uint32_t handle_value(HANDLE handle) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
}

// The driver reports shared words and buffers by their user address in the client's process.
template <typename T>
T* in_process(uint32_t user_address) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(user_address));
}

}  // namespace

AsioTestClient::AsioTestClient(kern::Process& process, ClientOptions options)
    : process_(process),
      options_(std::move(options)),
      open_(std::make_unique<ASIO_OPEN>()),
      buffers_(std::make_unique<ASIO_BUFFERS>()) {
  std::memset(open_.get(), 0, sizeof(ASIO_OPEN));
  std::memset(buffers_.get(), 0, sizeof(ASIO_BUFFERS));
}

AsioTestClient::~AsioTestClient() {
  stop();
}

void AsioTestClient::refuse(const char* name, std::optional<uint32_t> status, uint32_t error) {
  report_.errors.push_back({name, status, error});
}

bool AsioTestClient::request(const char* name, uint32_t code, void* record, uint32_t size) {
  kern::ProcessScope acting(process_);
  DWORD bytes = 0;
  if (DeviceIoControl(device_, code, record, size, record, size, &bytes, nullptr) != FALSE)
    return true;
  refuse(name, std::nullopt, GetLastError());
  return false;
}

bool AsioTestClient::request_status(const char* name, uint32_t code, void* record, uint32_t size,
                                    const uint32_t& status) {
  if (!request(name, code, record, size)) return false;
  // status is a reference into the record, so it holds what the driver wrote during the request,
  // not the value from before it.
  if (status == kova::kAsioStatusOk) return true;
  refuse(name, status, 0);
  return false;
}

AsioTestClient::Progress AsioTestClient::fail() {
  failed_ = true;
  return Progress::kFailed;
}

// A step that returns without changing stage_ ends the call with its result. Once a refusal has
// failed the attempt, or after stop(), every call answers kFailed.
AsioTestClient::Progress AsioTestClient::try_start() {
  if (failed_ || stopped_) return Progress::kFailed;
  if (stage_ == Stage::kNone) {
    const Progress opened = open_handle();
    if (stage_ == Stage::kNone) return opened;
  }
  if (stage_ == Stage::kHandle) {
    const Progress sized = size_set();
    if (stage_ == Stage::kHandle) return sized;
  }
  if (stage_ == Stage::kSized) {
    const Progress opened = session_open();
    if (stage_ == Stage::kSized) return opened;
  }
  // The last three steps never retry: any refusal ends the attempt for good.
  if (stage_ == Stage::kOpen && !buffers_create()) return fail();
  if (stage_ == Stage::kBuffers && !thread_start()) return fail();
  if (stage_ == Stage::kThread && !run_start()) return fail();
  return Progress::kRunning;
}

// While a reconfiguration is pending the driver refuses new handles as busy: the ASIO driver
// waits that out, and so does this client.
AsioTestClient::Progress AsioTestClient::open_handle() {
  kern::ProcessScope acting(process_);
  device_ =
      CreateFileA(kControlDevice, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (device_ == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A busy answer is only waited out and kept in waiting_for_, to be reported if the session
    // never starts. Any other error is a refusal.
    if (error == ERROR_BUSY) {
      waiting_for_ = Refusal{"open", std::nullopt, error};
      return Progress::kRetry;
    }
    refuse("open", std::nullopt, error);
    return fail();
  }
  // Auto-reset and unsignalled. If either event cannot be created, the device handle stays open
  // until stop() closes it.
  switch_event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  reset_event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (switch_event_ == nullptr || reset_event_ == nullptr) {
    refuse("CreateEvent", std::nullopt, GetLastError());
    return fail();
  }
  // kRetry here does not reach the caller: try_start sees the new stage and goes on.
  stage_ = Stage::kHandle;
  return Progress::kRetry;
}

AsioTestClient::Progress AsioTestClient::size_set() {
  uint32_t size = options_.buffer_frames;
  if (!request("buffer_size_set", kova::kIoctlAsioBufferSizeSet, &size, sizeof(size)))
    return fail();
  stage_ = Stage::kSized;
  return Progress::kRetry;
}

// A changed buffer size rebuilds the streams: the open waits until no rebuild is pending (a new
// handle is no longer refused as busy) and the streams run again (status 5 until then).
AsioTestClient::Progress AsioTestClient::session_open() {
  {
    kern::ProcessScope acting(process_);
    // The probe only tests whether new handles are still refused as busy and is closed at once.
    // Any other open error is ignored, and the open request itself then decides.
    HANDLE probe = CreateFileA(kControlDevice, GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error == ERROR_BUSY) {
        waiting_for_ = Refusal{"open", std::nullopt, error};
        return Progress::kRetry;
      }
    } else {
      CloseHandle(probe);
    }
  }
  ASIO_OPEN& record = *open_;
  // The record is cleared on each attempt because a not-ready answer leads to a retry that reuses
  // it.
  std::memset(&record, 0, sizeof(record));
  record.switch_event = handle_value(switch_event_);
  record.reset_event = handle_value(reset_event_);
  record.client_param1 = kClientParam;
  record.client_param2 = kClientParam;
  if (!request("asio_open", kova::kIoctlAsioOpen, &record, sizeof(record))) return fail();
  if (record.status == kova::kAsioStatusNotReady) {
    waiting_for_ = Refusal{"asio_open", record.status, 0};
    return Progress::kRetry;
  }
  if (record.status != kova::kAsioStatusOk) {
    refuse("asio_open", record.status, 0);
    return fail();
  }
  // Once open, no wait is left to report.
  waiting_for_.reset();
  session_open_ = true;
  switch_count_ = in_process<uint32_t>(record.switch_count);
  ack_count_ = in_process<uint32_t>(record.ack_count);
  current_half_ = in_process<uint32_t>(record.current_half);
  time_stamp_ = in_process<uint64_t>(record.time_stamp);
  sample_position_ = in_process<uint32_t>(record.sample_position);
  stage_ = Stage::kOpen;
  return Progress::kRetry;
}

bool AsioTestClient::buffers_create() {
  const ASIO_OPEN& session = *open_;
  ASIO_BUFFERS& record = *buffers_;
  std::memset(&record, 0, sizeof(record));
  // Two halves per buffer: for example, 256 frames per half gives 512.
  record.frames = 2 * options_.buffer_frames;
  record.client = session.client;
  // Channel counts are clamped to the record's arrays, and every channel up to that count is
  // enabled.
  const uint32_t outputs = std::min(session.outputs, kVESK_KOVA_ASIO_CHANNELS);
  const uint32_t inputs = std::min(session.inputs, kVESK_KOVA_ASIO_CHANNELS);
  std::fill_n(record.output_enable, outputs, 1u);
  std::fill_n(record.input_enable, inputs, 1u);
  if (!request_status("buffers_create", kova::kIoctlAsioBuffersCreate, &record, sizeof(record),
                      record.status))
    return false;
  // Set as soon as the buffers exist, so stop() disposes of them even if a later step fails.
  buffers_exist_ = true;

  std::vector<LoopbackPair> pairs;
  if (options_.loopback_pairs) pairs = options_.loopback_pairs();
  std::erase_if(pairs,
                [&](const LoopbackPair& p) { return p.output >= outputs || p.input >= inputs; });
  check_ = std::make_unique<LoopbackCheck>(std::move(pairs),
                                           std::max(kGiveUpFrames, 16 * options_.buffer_frames));
  // One half-sized copy per input; on_switch copies each input half here before checking it.
  input_copies_.assign(inputs, std::vector<int32_t>(options_.buffer_frames));
  input_views_.assign(inputs, {});
  stage_ = Stage::kBuffers;
  return true;
}

bool AsioTestClient::thread_start() {
  kern::ProcessScope acting(process_);
  // Set before the thread exists, so its first wake-up does not read run_ as false and end the
  // thread.
  run_ = true;
  thread_ = CreateThread(nullptr, 0, &AsioTestClient::switch_thread, this, 0, nullptr);
  if (thread_ == nullptr) {
    run_ = false;
    refuse("CreateThread", std::nullopt, GetLastError());
    return false;
  }
  stage_ = Stage::kThread;
  return true;
}

std::optional<uint32_t> AsioTestClient::missed_counter() {
  BUS_COUNTERS counters{};
  if (!request("bus_counters_get", kova::kIoctlBusCountersGet, &counters, sizeof(counters)))
    return std::nullopt;
  return counters.asio_acks_missed;
}

// As the ASIO driver starts: the client clears the words it owns, then asks.
bool AsioTestClient::run_start() {
  std::atomic_ref(*ack_count_).store(0, std::memory_order_release);
  std::atomic_ref(*sample_position_).store(0, std::memory_order_release);
  // The missed counter is read before the start; the report holds the difference at the stop.
  missed_before_ = missed_counter();
  // Set before the start request, so a switch that arrives while the request is in flight is
  // already answered; it is cleared again on refusal.
  started_ = true;
  // The start waits while the talk streams are not sending yet: the run is counted from its answer.
  if (!control("start", kova::kIoctlAsioStart)) {
    started_ = false;
    return false;
  }
  // The clock is optional; without one, times read 0.
  started_at_ = options_.clock ? options_.clock() : 0;
  running_ = true;
  stage_ = Stage::kRunning;
  return true;
}

bool AsioTestClient::control(const char* name, uint32_t code) {
  ASIO_CONTROL record{0xFFFFFFFF, open_->client};
  // The record carries the client from the open, and its status is checked after the request.
  return request_status(name, code, &record, sizeof(record), record.status);
}

void AsioTestClient::stop() {
  if (stopped_) return;
  stopped_ = true;
  // Only a running session is stopped: the clock is read before the stop request and the missed
  // counter after it.
  if (running_) {
    stop_requested_ = options_.clock ? options_.clock() : 0;
    control("stop", kova::kIoctlAsioStop);
    missed_after_ = missed_counter();
    running_ = false;
  }
  // Keeps a switch that arrives from here on from being processed.
  started_ = false;
  kern::ProcessScope acting(process_);
  if (thread_ != nullptr) {
    // The thread wakes from the event, sees run_ false and returns; waiting for it makes its
    // counters safe to read below.
    run_ = false;
    SetEvent(switch_event_);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
  }
  if (buffers_exist_) control("buffers_dispose", kova::kIoctlAsioBuffersDispose);
  buffers_exist_ = false;
  if (session_open_) control("asio_close", kova::kIoctlAsioClose);
  session_open_ = false;
  for (HANDLE* handle : {&switch_event_, &reset_event_}) {
    if (*handle != nullptr) CloseHandle(*handle);
    *handle = nullptr;
  }
  if (device_ != INVALID_HANDLE_VALUE) CloseHandle(device_);
  device_ = INVALID_HANDLE_VALUE;

  // The last wait is reported only if the session never ran and no refusal had already ended the
  // attempt.
  if (stage_ != Stage::kRunning && !failed_ && waiting_for_)
    report_.errors.push_back(*waiting_for_);
  report_.switches = switches_;
  report_.seconds = stage_ == Stage::kRunning ? run_seconds() : 0;
  // The subtraction wraps in 32 bits: 4294967294 before and 1 after gives 3.
  if (missed_before_ && missed_after_) report_.missed = uint32_t(*missed_after_ - *missed_before_);
  if (check_) {
    report_.frames_checked = check_->frames_checked();
    report_.loopback_errors = check_->errors();
  }
}

// The run begins when the driver starts moving the buffers: the first switch comes one half
// later (its time stamp less a half), or at the start's answer when no switch came.
double AsioTestClient::run_seconds() const {
  // Clock values are 100 ns units and the stamp is in ns. For example, with a first stamp of
  // 1'005'333'333 ns, 256 frames at 48000 Hz puts begin at 1.0 s; a stop requested at 30'000'000
  // then gives 2 s.
  double begin = double(started_at_) / 1e7;
  if (first_stamp_ns_ && open_->sample_rate != 0)
    begin = double(*first_stamp_ns_) / 1e9 - double(options_.buffer_frames) / open_->sample_rate;
  return double(stop_requested_) / 1e7 - begin;
}

ClientReport AsioTestClient::report() const {
  return report_;
}

DWORD AsioTestClient::switch_thread(LPVOID context) {
  auto& self = *static_cast<AsioTestClient*>(context);
  for (;;) {
    // A failed wait ends the thread with 1. Before the start, switches are consumed without
    // processing or acknowledging.
    if (WaitForSingleObject(self.switch_event_, INFINITE) != WAIT_OBJECT_0) return 1;
    if (!self.run_) return 0;
    if (self.started_) self.on_switch();
  }
}

// The client's side of the switch: read the count, process the half the driver is not about to
// use, then acknowledge with the count read first.
void AsioTestClient::on_switch() {
  ++switches_;
  // The count is read first and stored as the acknowledgement at the end.
  const uint32_t count = std::atomic_ref(*switch_count_).load(std::memory_order_acquire);
  // The first stamp is kept even when the client is silent, so run_seconds can still measure the
  // run.
  if (!first_stamp_ns_)
    first_stamp_ns_ = std::atomic_ref(*time_stamp_).load(std::memory_order_acquire);
  // A silent client counts the switch but never plays, reads or acknowledges.
  if (options_.silent) return;
  // The driver's current half 0 means half 1 is processed; any other value means half 0.
  const uint32_t half =
      std::atomic_ref(*current_half_).load(std::memory_order_acquire) == 0 ? 1 : 0;
  const uint32_t position = std::atomic_ref(*sample_position_).load(std::memory_order_acquire);
  // The 32-bit difference wraps, so the label keeps growing past 2^32. For example, last
  // 4294967040 and position 256 add 512.
  label_ += uint32_t(position - last_position_);
  last_position_ = position;

  const uint32_t frames = options_.buffer_frames;
  const ASIO_BUFFERS& b = *buffers_;
  // Outputs without a buffer in this half (address 0) are not played.
  for (uint32_t o = 0; o < kVESK_KOVA_ASIO_CHANNELS; ++o)
    if (b.output_buffers[o][half] != 0)
      check_->play(o, label_, std::span(in_process<int32_t>(b.output_buffers[o][half]), frames));
  for (uint32_t i = 0; i < input_copies_.size(); ++i) {
    input_views_[i] = {};
    if (b.input_buffers[i][half] == 0) continue;
    // Inputs are copied out of the shared buffer first, so the check sees one fixed half even if
    // the driver writes it again; a channel without a buffer keeps an empty view.
    std::memcpy(input_copies_[i].data(), in_process<int32_t>(b.input_buffers[i][half]),
                size_t(frames) * sizeof(int32_t));
    input_views_[i] = input_copies_[i];
  }
  check_->check(label_, input_views_, frames);
  // Sleep goes through the platform, so the delay passes in machine time.
  if (options_.ack_delay_ms != 0) Sleep(options_.ack_delay_ms);
  std::atomic_ref(*ack_count_).store(count, std::memory_order_release);
}

}  // namespace asioclient
