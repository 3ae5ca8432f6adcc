// A device object that logs the hooks its change check calls and every progress report, and can
// be wired to a bus by hand (without creation's register reads) for tests of single requests.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "device.h"
#include "pal.h"

class RecordingDevice : public vesk::kova::device {
 public:
  using device::bus_;
  using device::cache_;
  using device::pending_;
  using device::sections_;

  struct Progress {
    uint32_t percent, code, time;
    bool operator==(const Progress& o) const { return percent == o.percent && code == o.code; }
  };

  // The record and the bus, as creation would set them, and nothing read.
  void wire(vesk::kova::bus_impl* bus, const DEVICE_INFO& info) {
    bus_ = bus;
    cache_[0].info = info;
  }
  std::vector<std::string> take_hooks() {
    std::lock_guard guard(lock_);
    return std::exchange(hooks_, {});
  }
  std::vector<Progress> progress_calls() {
    std::lock_guard guard(lock_);
    return progress_;
  }

  void on_sample_rate() override { note("sample_rate"); }
  void on_ext_status() override { note("ext_status"); }
  void on_status() override { note("status"); }
  void on_stream_running() override { note("stream_running"); }
  void on_nickname() override { note("nickname"); }
  void on_index() override { note("index"); }
  void on_state() override { note("state"); }
  void on_rx_changed() override { note("rx_changed"); }
  void on_tx_changed() override { note("tx_changed"); }
  void on_notification(uint32_t bits) override { note("notification " + std::to_string(bits)); }
  void progress(uint32_t percent, uint32_t code) override {
    std::lock_guard guard(lock_);
    progress_.push_back({percent, code, vesk::kova::pal::time()});
  }

 private:
  void note(std::string hook) {
    std::lock_guard guard(lock_);
    hooks_.push_back(std::move(hook));
  }
  std::mutex lock_;
  std::vector<std::string> hooks_;
  std::vector<Progress> progress_;
};
