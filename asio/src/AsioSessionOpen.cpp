// A session's life: init opens the control device and a client there and starts the notification
// thread; the final release undoes all of it.
#include <cstdio>
#include <cstring>
#include <new>

#include "AsioSession.h"
#include "kova/control_codes.h"
#include "kova/interface.h"

namespace orvane::asio {

namespace {

// The driver answers busy while it reconfigures the bus: about five seconds of retries.
constexpr int kOpenAttempts = 251;
constexpr DWORD kOpenRetryMs = 20;
constexpr uint32_t kClientParam = 24;

uint32_t handle_value(HANDLE handle) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
}

void close_handle(HANDLE& handle, HANDLE none) {
  if (handle != none) CloseHandle(handle);
  handle = none;
}

}  // namespace

AsioSession* AsioSession::create() {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  if (mutex == nullptr) return nullptr;
  auto* session = new (std::nothrow) AsioSession(mutex);
  if (session == nullptr) CloseHandle(mutex);
  return session;
}

AsioSession::AsioSession(HANDLE mutex)
    : Object("ASIOKOVA session"),
      mutex_(mutex),
      output_names_(new (std::nothrow) char[kChannels][kKovaAsioNameBytes]()),
      input_names_(new (std::nothrow) char[kChannels][kKovaAsioNameBytes]()) {}

AsioSession::~AsioSession() {
  if (mutex_ != nullptr) CloseHandle(mutex_);
}

bool AsioSession::on_notification_thread() const {
  return thread_ != nullptr && GetCurrentThreadId() == thread_id_;
}

void AsioSession::destroy() {
  if (!initialized_.load()) {
    delete this;
    return;
  }
  stop();
  disposeBuffers();
  if (on_notification_thread()) {
    // Inside a callback: the thread sees the run flag clear once the callback returns, and ends
    // the session itself. Waiting for it here would wait for ourselves.
    ends_on_thread_.store(true);
    initialized_.store(false);
    return;
  }
  initialized_.store(false);
  SetEvent(reset_event_);
  SetEvent(switch_event_);
  WaitForSingleObject(thread_, INFINITE);
  handles_close();
  delete this;
}

void AsioSession::handles_close() {
  close_handle(thread_, nullptr);
  close_handle(switch_event_, nullptr);
  close_handle(reset_event_, nullptr);
  close_handle(device_, INVALID_HANDLE_VALUE);  // the driver ends the client with the handle
}

bool AsioSession::request(uint32_t code, void* in, uint32_t in_size, void* out, uint32_t out_size) {
  DWORD bytes = 0;
  return DeviceIoControl(device_, code, in, in_size, out, out_size, &bytes, nullptr) != FALSE;
}

bool AsioSession::control(uint32_t code, uint32_t* status) {
  ASIO_CONTROL record{0xFFFFFFFF, client_};
  if (!request(code, record)) return false;
  *status = record.status;
  return true;
}

ASIOBool AsioSession::init() {
  if (initialized_.load()) return ASIOTrue;
  if (output_names_ == nullptr || input_names_ == nullptr) return ASIOFalse;
  if (!open_device() || !events_make() || !session_open() || !thread_start()) return ASIOFalse;
  return ASIOTrue;
}

bool AsioSession::open_device() {
  close_handle(device_, INVALID_HANDLE_VALUE);  // left from an earlier attempt
  for (int attempt = 1;; ++attempt) {
    device_ = CreateFileA(kova::kUserControlDevice, GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (device_ != INVALID_HANDLE_VALUE) break;
    const DWORD error = GetLastError();
    if (error != ERROR_BUSY || attempt == kOpenAttempts) {
      std::snprintf(error_, sizeof error_, "Cannot open ASIO Orvane Firewire. (Error code:%0x)\n",
                    unsigned(error));
      return false;
    }
    Sleep(kOpenRetryMs);
  }
  // The answer is not needed: the request only has the driver work out its values first.
  auto info = std::make_unique<ASIO_OPEN>();
  std::memset(info.get(), 0, sizeof(ASIO_OPEN));
  if (!request(kova::kIoctlAsioInfoGet, *info)) {
    std::snprintf(error_, sizeof error_,
                  "Cannot obtain ASIO Orvane Firewire information. (Error code:%0x)\n",
                  unsigned(GetLastError()));
    close_handle(device_, INVALID_HANDLE_VALUE);
    return false;
  }
  return true;
}

bool AsioSession::events_make() {
  switch_event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  reset_event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (switch_event_ != nullptr && reset_event_ != nullptr) return true;
  std::snprintf(error_, sizeof error_, "Cannot create ASIO Orvane Firewire notification event.");
  handles_close();
  return false;
}

bool AsioSession::session_open() {
  auto record = std::make_unique<ASIO_OPEN>();
  std::memset(record.get(), 0, sizeof(ASIO_OPEN));
  record->client = 0;
  record->switch_event = handle_value(switch_event_);
  record->reset_event = handle_value(reset_event_);
  record->client_param1 = kClientParam;
  record->client_param2 = kClientParam;
  record->no_lock = no_lock_ ? 1 : 0;
  const bool sent = request(kova::kIoctlAsioOpen, *record);
  if (!sent || record->status != kova::kAsioStatusOk) {
    std::snprintf(error_, sizeof error_,
                  "Cannot initialize ASIO Orvane Firewire. (Error code: %0x)\n",
                  unsigned(sent ? record->status : GetLastError()));
    handles_close();
    return false;
  }
  const ASIO_OPEN& r = *record;
  timing_ = {r.double_buffer, r.timing1, r.timing2, r.output_latency, r.input_latency};
  sample_rate_.store(r.sample_rate);
  client_ = r.client;
  switch_count_ = r.switch_count;
  ack_count_ = r.ack_count;
  current_half_ = r.current_half;
  time_stamp_ = r.time_stamp;
  sample_position_ = r.sample_position;
  shared_reserved_ = r.shared_reserved;
  // The driver never reports more channels than the record holds; a count past that would make
  // every channel number a host could name reach outside the tables.
  outputs_ = r.outputs < kChannels ? r.outputs : kChannels;
  inputs_ = r.inputs < kChannels ? r.inputs : kChannels;
  for (uint32_t i = 0; i < kChannels; ++i) {
    std::memcpy(output_names_[i], r.output_names[i], kKovaAsioNameBytes - 1);
    std::memcpy(input_names_[i], r.input_names[i], kKovaAsioNameBytes - 1);
    output_names_[i][kKovaAsioNameBytes - 1] = '\0';
    input_names_[i][kKovaAsioNameBytes - 1] = '\0';
  }
  return true;
}

bool AsioSession::thread_start() {
  initialized_.store(true);  // the thread runs while this is set
  thread_ = CreateThread(nullptr, 0, &AsioSession::thread_main, this, 0, &thread_id_);
  if (thread_ != nullptr) return true;
  const DWORD error = GetLastError();
  initialized_.store(false);
  uint32_t status = 0;
  control(kova::kIoctlAsioClose, &status);
  std::snprintf(error_, sizeof error_,
                "Cannot create ASIO Orvane Firewire notification thread. (Error code: %0x)\n",
                unsigned(error));
  handles_close();
  return false;
}

}  // namespace orvane::asio
