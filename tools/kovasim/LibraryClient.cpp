#include "LibraryClient.h"

#include <algorithm>
#include <bit>
#include <mutex>
#include <string>

#include "LibraryActions.h"
#include "bus_impl.h"
#include "kernel/emu/Kernel.h"
#include "kernel/sync.h"
#include "lock.h"
#include "sim/Machine.h"

namespace kovasim {

// The bus object with every change hook recorded, once the first comparison has given the
// starting state.
class RecordingBus : public vesk::kova::bus_impl {
 public:
  ~RecordingBus() override { stop_notification_thread(); }

  void start_recording() { recording_ = true; }
  std::vector<LibraryChange> changes() {
    std::lock_guard guard(lock_);
    return changes_;
  }
  std::vector<std::string> errors() {
    std::lock_guard guard(lock_);
    return errors_;
  }
  LibraryBus snapshot() {
    LibraryBus bus;
    const vesk::kova::bus_cache& cache = state_[0];
    bus.state = cache.state;
    bus.op_mode = cache.op_mode;
    bus.wdm = cache.wdm != 0;
    bus.clients = cache.clients;
    for (int side = 0; side < 2; ++side) {
      bus.speaker[side].mask = cache.speaker[side].mask;
      const uint32_t positions = std::min<uint32_t>(
          uint32_t(std::popcount(cache.speaker[side].mask)), vesk::kova::kSpeakerPositions);
      bus.speaker[side].map.assign(cache.speaker[side].map, cache.speaker[side].map + positions);
      for (const auto& channel : cache.channels[side]) bus.channels[side].push_back(channel.name);
    }
    bus.driver_version = driver_version_;
    return bus;
  }

  bool add_device(const DEVICE_INFO&) override { return false; }
  void devices_fetch() override {}
  void devices_changed() override { note("devices"); }
  void on_error(const vesk::exception::base& failure) override {
    std::lock_guard guard(lock_);
    errors_.push_back(failure.class_path() + ": " + failure.where());
  }
  void update_clock() override { note("clock"); }
  void update_sync() override { note("sync"); }
  void update_sync_names() override { note("sync_names"); }
  void update_sync_caps() override { note("sync_caps"); }
  void update_io_size() override { note("io_size"); }
  void update_wdm() override { note("wdm"); }
  void update_clients() override { note("clients"); }
  void update_master() override { note("master"); }
  void update_op_mode() override { note("op_mode"); }
  void update_speaker(bool) override { note("speaker"); }
  void update_speaker_map(bool, uint32_t) override { note("speaker_map"); }

 private:
  void note(const char* kind) {
    if (!recording_) return;
    std::lock_guard guard(lock_);
    changes_.push_back({double(KeQueryInterruptTime()) / 1e7, kind});
  }

  bool recording_ = false;  // written and read under the library's lock
  std::mutex lock_;
  std::vector<LibraryChange> changes_;
  std::vector<std::string> errors_;
};

LibraryClient::LibraryClient(sim::Machine& machine, const Options& options)
    : machine_(machine), options_(options), process_(machine.create_process("library")) {}

LibraryClient::~LibraryClient() {
  finish();
}

void LibraryClient::start() {
  kern::ProcessScope acting(process_);
  bus_ = new RecordingBus;
  arrival_thread_ = CreateThread(nullptr, 0, &LibraryClient::arrival, this, 0, nullptr);
  if (!arrival_thread_) report_.errors.push_back("CreateThread");
}

DWORD WINAPI LibraryClient::arrival(LPVOID parameter) {
  auto* client = static_cast<LibraryClient*>(parameter);
  RecordingBus& bus = *client->bus_.get();
  try {
    bus.create(nullptr, "OrvaneFirewire");
    bus.open();
    bus.refresh();
    vesk::kova::lock_guard guard(&bus);
    bus.devices_scan();
    bus.ready_set();
    bus.state_diff();
    bus.devices_changed();
    bus.start_recording();
  } catch (const vesk::exception::base& failure) {
    client->report_.errors.push_back(failure.class_path() + ": " + failure.where());
    return 0;
  }
  run_library_actions(bus, client->options_, client->report_);
  return 0;
}

void LibraryClient::finish() {
  if (finished_ || !bus_) return;
  finished_ = true;
  {
    kern::ProcessScope acting(process_);
    take_report();
  }
  machine_.kernel().destroy_process(process_);
}

void LibraryClient::take_report() {
  if (arrival_thread_) {
    WaitForSingleObject(arrival_thread_, INFINITE);
    CloseHandle(arrival_thread_);
    arrival_thread_ = nullptr;
  }
  const bool started = report_.errors.empty();
  if (started) report_.devices = library_devices(*bus_.get(), report_.errors);
  {
    vesk::kova::lock_guard guard(bus_.get());
    if (started) report_.bus = bus_->snapshot();
    report_.changes = bus_->changes();
    const auto errors = bus_->errors();
    report_.errors.insert(report_.errors.end(), errors.begin(), errors.end());
  }
  bus_.release();
}

}  // namespace kovasim
