// A bus object that logs every operation the notification thread and the tests reach through
// the virtual table, in order, with the failures reported to it and its progress calls.
#pragma once

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bus_impl.h"
#include "kova/control_codes.h"
#include "pal.h"

// Exposes bus_impl's protected state to tests, and overrides every virtual hook to log its name
// under lock_. The notification thread and the test thread both reach these overrides, so every
// getter returns a copy taken under the same mutex.
class RecordingBus : public vesk::kova::bus_impl {
 public:
  using bus_impl::events_;
  using bus_impl::ready_;
  using bus_impl::state_;
  using bus_impl::thread_;
  using bus_impl::bus_;
  // The thread is stopped here, while this object's log and mutex still exist, because that thread
  // calls the overrides that use them.
  ~RecordingBus() override { stop_notification_thread(); }

  struct Error {
    std::string class_path;
    std::string where;
  };

  std::vector<std::string> calls() {
    std::lock_guard guard(lock_);
    return calls_;
  }
  // Empties the log, so the next check sees only calls made after this one.
  std::vector<std::string> take_calls() {
    std::lock_guard guard(lock_);
    return std::exchange(calls_, {});
  }
  std::vector<Error> errors() {
    std::lock_guard guard(lock_);
    return errors_;
  }
  struct Progress {
    uint32_t percent, code, time;
  };
  std::vector<Progress> progress_calls() {
    std::lock_guard guard(lock_);
    return progress_;
  }

  // The register requests sent through `ioctl`, by their headers.
  std::vector<OHCI_HEADER> register_requests() {
    std::lock_guard guard(lock_);
    return register_requests_;
  }
  void clear_register_requests() {
    std::lock_guard guard(lock_);
    register_requests_.clear();
  }
  void ioctl(uint32_t code, const void* input, uint32_t input_bytes, void* output,
             uint32_t output_bytes) override {
    // Only OHCI read and write requests long enough to carry a header are recorded. The header is
    // copied out with memcpy, and it is recorded before forwarding, so a request that then fails
    // still shows up.
    if ((code == kova::kIoctlDeviceOhciRead || code == kova::kIoctlDeviceOhciWrite) &&
        input_bytes >= sizeof(OHCI_HEADER)) {
      OHCI_HEADER header;
      std::memcpy(&header, input, sizeof header);
      std::lock_guard guard(lock_);
      register_requests_.push_back(header);
    }
    bus_impl::ioctl(code, input, input_bytes, output, output_bytes);
  }

  // Makes the next call of operation `name` throw `failure`.
  void fail_next(std::string name, std::function<void()> failure) {
    std::lock_guard guard(lock_);
    fail_name_ = std::move(name);
    failure_ = std::move(failure);
  }

  void open(vesk::kova::open_attempts attempts) override {
    note(attempts == vesk::kova::open_attempts::once ? "open once" : "open");
    bus_impl::open(attempts);
  }
  using bus_impl::open;
  // The comma operator logs first. If note throws a scripted failure, the base call is skipped.
  void refresh() override { note("refresh"), bus_impl::refresh(); }
  bool devices_scan() override { return note("devices_scan"), bus_impl::devices_scan(); }
  bool state_diff() override { return note("state_diff"), bus_impl::state_diff(); }
  // These hooks only log and do not forward to bus_impl.
  void devices_changed() override { note("devices_changed"); }
  void devices_diff() override { note("devices_diff"); }
  void devices_fetch() override { note("devices_fetch"); }
  void ready_set() override { note("ready_set"), bus_impl::ready_set(); }
  void ready_reset() override { note("ready_reset"), bus_impl::ready_reset(); }
  // Reports every device as added without adding it.
  bool add_device(const DEVICE_INFO&) override { return note("add_device"), true; }
  void progress(uint32_t percent, uint32_t code) override {
    std::lock_guard guard(lock_);
    progress_.push_back({percent, code, vesk::kova::pal::time()});
  }
  void on_error(const vesk::exception::base& failure) override {
    std::lock_guard guard(lock_);
    errors_.push_back({failure.class_path(), failure.where()});
  }
  void update_clock() override { note("update_clock"); }
  void update_sync() override { note("update_sync"); }
  void update_sync_names() override { note("update_sync_names"); }
  void update_sync_caps() override { note("update_sync_caps"); }
  void update_io_size() override { note("update_io_size"); }
  void update_wdm() override { note("update_wdm"); }
  void update_clients() override { note("update_clients"); }
  void update_master() override { note("update_master"); }
  void update_op_mode() override { note("update_op_mode"); }
  void update_speaker(bool output) override {
    note(std::string("update_speaker ") + (output ? "1" : "0"));
  }
  void update_speaker_map(bool output, uint32_t position) override {
    note(std::string("update_speaker_map ") + (output ? "1 " : "0 ") + std::to_string(position));
  }

 private:
  void note(std::string name) {
    // The failure is taken out and cleared under lock_ but run after the mutex is released.
    // std::mutex is not recursive, so a failure that calls back into this bus would otherwise
    // deadlock.
    std::function<void()> failure;
    {
      std::lock_guard guard(lock_);
      calls_.push_back(name);
      if (name == fail_name_) {
        failure = std::move(failure_);
        fail_name_.clear();
      }
    }
    if (failure) failure();
  }

  std::mutex lock_;
  std::vector<std::string> calls_;
  std::vector<Error> errors_;
  std::vector<Progress> progress_;
  std::vector<OHCI_HEADER> register_requests_;
  std::string fail_name_;
  std::function<void()> failure_;
};
