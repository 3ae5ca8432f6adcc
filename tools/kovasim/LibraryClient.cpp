#include "LibraryClient.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <mutex>
#include <string>

#include "LibraryActions.h"
#include "event_sink.h"
#include "kernel/emu/Kernel.h"
#include "kernel/sync.h"
#include "lock.h"
#include "my_bus.h"
#include "sim/Machine.h"
#include "system.h"
#include "trace.h"
#include "win32/window.h"

namespace kovasim {

namespace {

using vesk::kova::lock_guard;
using vesk::kova::reference;

// How often the client thread looks at its message queue while it has nothing else to do.
constexpr DWORD kPumpIntervalMs = 10;

double machine_seconds() {
  return double(KeQueryInterruptTime()) / 1e7;
}

std::string failure_text(const vesk::exception::base& failure) {
  return failure.class_path() + ": " + failure.where();
}

// What the library's threads record, under a lock of its own.
class LibraryLog {
 public:
  void change(const char* kind) {
    std::lock_guard guard(lock_);
    changes_.push_back({machine_seconds(), kind});
  }
  void error(const vesk::exception::base& failure) {
    std::lock_guard guard(lock_);
    errors_.push_back(failure_text(failure));
  }
  void notification(LibraryNotification note) {
    std::lock_guard guard(lock_);
    notifications_.push_back(std::move(note));
  }
  void take_into(LibraryReport& report) {
    std::lock_guard guard(lock_);
    report.changes = std::move(changes_);
    report.notifications = std::move(notifications_);
    report.errors.insert(report.errors.end(), errors_.begin(), errors_.end());
  }

 private:
  std::mutex lock_;
  std::vector<LibraryChange> changes_;
  std::vector<std::string> errors_;
  std::vector<LibraryNotification> notifications_;
};

// The library's bus, with every change its comparisons find recorded once its first comparison
// (at its arrival) has given the starting state, and its failures recorded.
class RecordingBus : public vesk::kova::myBus {
 public:
  explicit RecordingBus(LibraryLog& log) : log_(log) {}
  ~RecordingBus() override { stop_notification_thread(); }

  void devices_changed() override {
    // The first call ends the arrival; every later one follows a device change.
    if (recording_) log_.change("devices");
    recording_ = true;
  }
  void on_error(const vesk::exception::base& failure) override { log_.error(failure); }
  void update_clock() override { note("clock", [this] { myBus::update_clock(); }); }
  void update_sync() override { note("sync", [this] { myBus::update_sync(); }); }
  void update_sync_names() override { note("sync_names", [] {}); }
  void update_sync_caps() override { note("sync_caps", [] {}); }
  void update_io_size() override { note("io_size", [this] { myBus::update_io_size(); }); }
  void update_wdm() override { note("wdm", [this] { myBus::update_wdm(); }); }
  void update_clients() override { note("clients", [] {}); }
  void update_master() override { note("master", [this] { myBus::update_master(); }); }
  void update_op_mode() override { note("op_mode", [this] { myBus::update_op_mode(); }); }
  void update_speaker(bool output) override {
    note("speaker", [this, output] { myBus::update_speaker(output); });
  }
  void update_speaker_map(bool output, uint32_t position) override {
    note("speaker_map", [this, output, position] { myBus::update_speaker_map(output, position); });
  }

  LibraryBus snapshot() {
    LibraryBus out;
    const vesk::kova::bus_cache& cache = state_[0];
    out.state = cache.state;
    out.op_mode = cache.op_mode;
    out.wdm = cache.wdm != 0;
    out.clients = cache.clients;
    for (int side = 0; side < 2; ++side) {
      out.speaker[side].mask = cache.speaker[side].mask;
      const uint32_t positions = std::min<uint32_t>(
          uint32_t(std::popcount(cache.speaker[side].mask)), vesk::kova::kSpeakerPositions);
      out.speaker[side].map.assign(cache.speaker[side].map, cache.speaker[side].map + positions);
      for (const auto& channel : cache.channels[side]) out.channels[side].push_back(channel.name);
    }
    out.driver_version = driver_version_;
    return out;
  }

 private:
  template <class Pass>
  void note(const char* kind, Pass pass) {
    if (recording_) log_.change(kind);  // read and written under the library's lock
    pass();
  }

  LibraryLog& log_;
  bool recording_ = false;
};

// The library's system over recording buses; failures of its arrival thread are recorded.
class RecordingSystem : public vesk::kova::system<RecordingBus> {
 public:
  // Made and created as the library's own static creation does.
  static reference<RecordingSystem> open(LibraryLog& log) {
    reference<RecordingSystem> root(new RecordingSystem(log), nullptr);
    root->create();
    return root;
  }
  ~RecordingSystem() override { stop(); }

  RecordingBus* new_bus() override { return new RecordingBus(log_); }
  void on_error(const vesk::exception::base& failure) override { log_.error(failure); }

 private:
  explicit RecordingSystem(LibraryLog& log) : log_(log) {}
  LibraryLog& log_;
};

// The client's callback object: each notification with its time and what it names.
class RecordingSink : public KovaEvent {
 public:
  explicit RecordingSink(LibraryLog& log) : log_(log) {}
  void notify(int kind, void* object) override {
    LibraryNotification note{machine_seconds(), kind, {}, 0};
    if (kind == kKovaEventDeviceArrival || kind == kKovaEventDeviceRemoval)
      note.device = static_cast<vesk::kova::myDevice*>(object)->info().guid64;
    else
      note.bus = static_cast<vesk::kova::myBus*>(object)->id();
    log_.notification(std::move(note));
  }

 private:
  LibraryLog& log_;
};

void pump() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

// The client thread's view for the requests: the bus listed now, and waits that pump.
class ClientHost : public LibraryHost {
 public:
  explicit ClientHost(reference<RecordingSystem>& system) : system_(system) {}
  reference<vesk::kova::bus_impl> current_bus() override {
    if (!system_) return {};
    lock_guard guard(system_.get());
    const auto& buses = system_->buses();
    if (buses.empty()) return {};
    return reference<vesk::kova::bus_impl>(buses.front().get(), nullptr);
  }
  void wait_until(double seconds) override {
    for (;;) {
      pump();
      const double left_ms = (seconds - machine_seconds()) * 1000;
      if (left_ms <= 0) return;
      Sleep(DWORD(std::min<double>(left_ms + 0.5, kPumpIntervalMs)));
    }
  }

 private:
  reference<RecordingSystem>& system_;
};

}  // namespace

LibraryClient::LibraryClient(sim::Machine& machine, const Options& options)
    : machine_(machine), options_(options), process_(machine.create_process("library")) {}

LibraryClient::~LibraryClient() {
  finish();
}

void LibraryClient::start() {
  kern::ProcessScope acting(process_);
  thread_ = CreateThread(nullptr, 0, &LibraryClient::client_thread, this, 0, nullptr);
  if (!thread_) report_.errors.push_back("CreateThread");
}

DWORD WINAPI LibraryClient::client_thread(LPVOID parameter) {
  static_cast<LibraryClient*>(parameter)->run();
  return 0;
}

void LibraryClient::run() {
  // The library's trace goes to the machine's debug output, not to kovasim's report.
  std::streambuf* const standard = vesk::kova::trace().replace(&vesk::kova::debug_buf());
  LibraryLog log;
  RecordingSink sink(log);
  vesk::kova::g_event_sink.store(&sink);
  reference<RecordingSystem> system;
  try {
    system = RecordingSystem::open(log).get();
  } catch (const vesk::exception::base& failure) {
    report_.errors.push_back(failure_text(failure));
  }
  ClientHost host(system);
  if (system) run_library_actions(host, options_, report_);
  while (!finishing_.load()) {
    pump();
    Sleep(kPumpIntervalMs);
  }

  if (system) {
    if (const auto current = host.current_bus())
      report_.devices = library_devices(*current.get(), report_.errors);
    lock_guard guard(system.get());
    for (const auto& listed_bus : system->buses()) {
      LibraryListedBus listed{listed_bus->id(), {}};
      for (const auto& device : listed_bus->devices())
        listed.devices.push_back(device->info().guid64);
      report_.lists.push_back(std::move(listed));
    }
    if (!system->buses().empty()) report_.bus = system->buses().front()->snapshot();
  }
  // A client leaves before the library goes: its teardown tells nobody.
  vesk::kova::g_event_sink.store(nullptr);
  system.release();
  log.take_into(report_);
  vesk::kova::trace().replace(standard);
}

void LibraryClient::finish() {
  if (finished_) return;
  finished_ = true;
  {
    kern::ProcessScope acting(process_);
    finishing_.store(true);
    if (thread_) {
      WaitForSingleObject(thread_, INFINITE);
      CloseHandle(thread_);
      thread_ = nullptr;
    }
  }
  machine_.kernel().destroy_process(process_);
}

}  // namespace kovasim
