// A bus object in a user process of a virtual-time machine whose control device is scripted. The
// recording bus logs every operation the notification thread and the tests reach through the
// virtual table, in order.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bus_impl.h"
#include "kova/version.h"
#include "kova_fixture.h"
#include "pal.h"
#include "scripted_control_device.h"

class RecordingBus : public vesk::kova::bus_impl {
 public:
  using bus_impl::events_;
  using bus_impl::ready_;
  using bus_impl::state_;
  using bus_impl::thread_;
  using bus_impl::bus_;
  ~RecordingBus() override { stop_notification_thread(); }

  struct Error {
    std::string class_path;
    std::string where;
  };

  std::vector<std::string> calls() {
    std::lock_guard guard(lock_);
    return calls_;
  }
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
  void refresh() override { note("refresh"), bus_impl::refresh(); }
  bool devices_scan() override { return note("devices_scan"), bus_impl::devices_scan(); }
  bool state_diff() override { return note("state_diff"), bus_impl::state_diff(); }
  void devices_changed() override { note("devices_changed"); }
  void devices_diff() override { note("devices_diff"); }
  void devices_fetch() override { note("devices_fetch"); }
  void ready_set() override { note("ready_set"), bus_impl::ready_set(); }
  void ready_reset() override { note("ready_reset"), bus_impl::ready_reset(); }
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
  std::string fail_name_;
  std::function<void()> failure_;
};

class BusTest : public KovaTest {
 protected:
  BusTest() {
    acting.reset();
    device = &scripted::ControlDevice::load(kernel);
    acting.emplace(process);
    device->script(kova::kIoctlVersionGet, {scripted::reply_of(kVESK_KOVA_VERSION32)});
  }
  ~BusTest() override {
    for (HANDLE thread : background_) {
      WaitForSingleObject(thread, INFINITE);
      CloseHandle(thread);
    }
    delete bus;
    acting.reset();
    scripted::ControlDevice::unload(kernel);
    acting.emplace(process);
  }

  RecordingBus* make_bus() {
    bus = new RecordingBus;
    bus->create(nullptr, "OrvaneFirewire");
    return bus;
  }
  // Lets the notification thread run: machine time passes on this thread.
  static void settle(uint32_t milliseconds = 50) { vesk::kova::pal::sleep(milliseconds); }
  void signal(uint32_t event) { SetEvent(bus->events_[event]); }

  // Runs `fn` on a new thread of the process; the fixture waits for it at the end.
  void on_other_thread_async(std::function<void()> fn) {
    auto* task = new std::function<void()>(std::move(fn));
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
          std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(p));
          (*run)();
          return 0;
        },
        task, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    background_.push_back(thread);
  }

  scripted::ControlDevice* device = nullptr;
  RecordingBus* bus = nullptr;
  std::vector<HANDLE> background_;
};
