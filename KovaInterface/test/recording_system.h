// A system object whose bus arrival records each call ({id, thread}) and can be told to block on
// an event or to throw; every failure the arrival thread reports is recorded too.
#pragma once

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "system_impl.h"
#include "win32/windows.h"

class RecordingSystem : public vesk::kova::system_impl {
 public:
  enum class answer { none, library_failure, runtime_error };
  struct Arrival {
    std::string id;
    DWORD thread;
  };
  struct Failure {
    std::string class_path, where;
  };

  RecordingSystem()
      : called(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
        release(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
        failed(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}
  ~RecordingSystem() override {
    stop();
    // What a blocked arrival did after it was let go happened before the system went.
    last_stopped_after_return = returns.load() == arrivals_begun.load();
    CloseHandle(called);
    CloseHandle(release);
    CloseHandle(failed);
  }

  bool scan() override {
    ++scans;
    return system_impl::scan();
  }
  bool bus_arrival(const std::string& id) override {
    {
      std::lock_guard guard(lock_);
      arrivals_.push_back({id, GetCurrentThreadId()});
    }
    ++arrivals_begun;
    SetEvent(called);
    if (block.load()) WaitForSingleObject(release, INFINITE);
    // Touches the object after the wait: freed memory here is what the teardown must prevent.
    std::lock_guard guard(lock_);
    returns.fetch_add(1);
    switch (next_answer) {
      case answer::library_failure:
        vesk::kova::raise<vesk::kova::xptn_device_timeout>("bus_arrival", "scripted");
      case answer::runtime_error:
        throw std::runtime_error("scripted");
      case answer::none:
        break;
    }
    return false;
  }
  void on_error(const vesk::exception::base& failure) override {
    {
      std::lock_guard guard(lock_);
      failures_.push_back({failure.class_path(), failure.where()});
    }
    SetEvent(failed);
  }

  std::vector<Arrival> arrivals() {
    std::lock_guard guard(lock_);
    return arrivals_;
  }
  std::vector<Failure> failures() {
    std::lock_guard guard(lock_);
    return failures_;
  }
  void answer_with(answer next) {
    std::lock_guard guard(lock_);
    next_answer = next;
  }

  HANDLE called;   // auto-reset: one bus arrival began
  HANDLE release;  // manual-reset: lets a blocked bus arrival go on
  HANDLE failed;   // auto-reset: on_error ran
  std::atomic<bool> block{false};
  std::atomic<int> scans{0};
  std::atomic<int> arrivals_begun{0};
  std::atomic<int> returns{0};
  // Set by the destructor of the last system destroyed.
  static inline bool last_stopped_after_return = false;

 private:
  std::mutex lock_;
  std::vector<Arrival> arrivals_;
  std::vector<Failure> failures_;
  answer next_answer = answer::none;
};
