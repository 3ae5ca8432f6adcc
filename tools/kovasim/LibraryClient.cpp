#include "LibraryClient.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <bit>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "LibraryActions.h"
#include "kernel/emu/Kernel.h"
#include "kernel/sync.h"
#include "kova/control_codes.h"
#include "sim/Machine.h"
#include "vesk/kova_interface.h"
#include "win32/emu/Environment.h"
#include "win32/file.h"
#include "win32/window.h"

namespace kovasim {

namespace {

// How often the client thread looks at its message queue while it has nothing else to do.
constexpr DWORD kPumpIntervalMs = 10;
// The library's one bus: its id, which the facade does not tell.
constexpr const char* kBusId = "OrvaneFirewire";

double machine_seconds() {
  return double(KeQueryInterruptTime()) / 1e7;
}

// The trace lines with which the library reports a failed call.
bool failure_line(const std::string& line) {
  return line.find(" exception") != std::string::npos || line == "static_create error" ||
         line == "driver version mismatch";
}

const char* change_of(int kind) {
  switch (kind) {
    case kKovaEventDeviceRemoval:
    case kKovaEventDeviceArrival:
      return "devices";
    case kKovaEventUpdateClock:
      return "clock";
    case kKovaEventUpdateSync:
      return "sync";
    case kKovaEventUpdateIoSize:
      return "io_size";
    case kKovaEventUpdateMaster:
      return "master";
    case kKovaEventUpdateOpMode:
      return "op_mode";
    case kKovaEventUpdateWdm:
      return "wdm";
    case kKovaEventUpdateSpeaker:
      return "speaker";
    case kKovaEventUpdateSpeakerMap:
      return "speaker_map";
    default:
      return nullptr;
  }
}

// The client's callback object: each notification with its time and what it names, and once the
// open has returned, the change it tells of.
class RecordingSink : public KovaEvent {
 public:
  void notify(int kind, void* object) override {
    LibraryNotification note{machine_seconds(), kind, {}, 0};
    if (kind == kKovaEventDeviceArrival || kind == kKovaEventDeviceRemoval)
      note.device = facade->get_guid(object);  // the handle is good during its notification
    else
      note.bus = kBusId;
    std::lock_guard guard(lock_);
    if (opened_) {
      if (const char* change = change_of(kind)) changes_.push_back({note.time, change});
    }
    notifications_.push_back(std::move(note));
  }
  void take_into(LibraryReport& report) {
    std::lock_guard guard(lock_);
    report.changes = std::move(changes_);
    report.notifications = std::move(notifications_);
  }

  void start_recording() {
    std::lock_guard guard(lock_);
    opened_ = true;
  }

  KovaInterface* facade = nullptr;

 private:
  bool opened_ = false;
  std::mutex lock_;
  std::vector<LibraryChange> changes_;
  std::vector<LibraryNotification> notifications_;
};

void pump() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

// One request through a handle of the process's own, for what the facade does not offer.
template <class Record>
bool driver_request(DWORD code, const void* input, DWORD input_bytes, Record* output) {
  HANDLE handle = CreateFileA("\\\\.\\OrvaneFirewire", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  DWORD bytes = 0;
  const BOOL done = DeviceIoControl(handle, code, const_cast<void*>(input), input_bytes, output,
                                    output ? DWORD(sizeof(Record)) : 0, &bytes, nullptr);
  CloseHandle(handle);
  return done != FALSE;
}

// The bus as the facade shows it; the device states, rate caps, client count and driver version,
// which it does not show, come from the driver.
LibraryBus bus_snapshot(KovaInterface& f, void* bus) {
  LibraryBus out;
  BUS_STATE driver{};
  driver_request(kova::kIoctlBusStateGet, nullptr, 0, &driver);
  std::memset(&out.state, 0, sizeof out.state);
  out.state.buffer_size = uint32_t(f.get_io_size(bus));
  out.state.clock_source = uint32_t(f.get_sync(bus));
  out.state.rate_index = uint32_t(f.get_clock(bus));
  out.state.rate_caps = driver.rate_caps;
  out.state.clock_caps = f.get_sync_caps(bus);
  for (int i = 0; i < int(kKovaClockSources); ++i)
    f.get_sync_name(bus, i, out.state.clock_source_names[i], int(kKovaClockSourceNameBytes));
  std::vector<void*> devices = listed_devices(f);
  std::sort(devices.begin(), devices.end(),
            [&f](void* a, void* b) { return f.get_index(a) < f.get_index(b); });
  devices.resize(std::min<size_t>(devices.size(), kVESK_KOVA_DEVICES));
  for (size_t i = 0; i < devices.size(); ++i) {
    DEVICE_INFO& info = out.state.devices[i];
    info.guid64 = f.get_guid(devices[i]);
    info.idx = uint32_t(f.get_index(devices[i]));
    char nickname[1024] = {};
    f.get_nickname(devices[i], nickname, sizeof nickname);
    std::memcpy(info.nickname, nickname, std::min(std::strlen(nickname), sizeof info.nickname));
    for (uint32_t d = 0; d < std::min(driver.device_count, kVESK_KOVA_DEVICES); ++d)
      if (driver.devices[d].guid64 == info.guid64) info.state = driver.devices[d].state;
  }
  out.state.device_count = uint32_t(devices.size());
  out.state.master_guid = f.get_master(bus);
  out.op_mode = uint32_t(f.get_op_mode(bus));
  out.wdm = f.get_wdm(bus);
  BUS_CLIENTS clients{};
  if (driver_request(kova::kIoctlBusClientsGet, nullptr, 0, &clients))
    out.clients = clients.asio_clients + clients.wdm_streams;
  for (int side = 0; side < 2; ++side) {
    const bool output = side == 1;
    out.speaker[side].mask = f.get_speaker(bus, output);
    const int positions = std::min(std::popcount(out.speaker[side].mask), 8);
    for (int p = 0; p < positions; ++p)
      out.speaker[side].map.push_back(uint32_t(f.get_speaker_map(output, p)));
    for (int c = 0; c < f.get_channel_count(bus, output); ++c) {
      char name[512] = {};
      f.get_channel_name(bus, output, c, name, sizeof name);
      out.channels[side].push_back(name);
    }
  }
  driver_request(kova::kIoctlVersionGet, nullptr, 0, &out.driver_version);
  return out;
}

}  // namespace

// The machine's debug output while the client runs: the library's trace, line by line.
class LibraryClient::TraceLog {
 public:
  void piece(std::string_view text) {
    std::lock_guard guard(lock_);
    partial_.append(text);
    for (auto end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n')) {
      lines_.push_back(partial_.substr(0, end));
      partial_.erase(0, end + 1);
    }
  }
  size_t mark() {
    std::lock_guard guard(lock_);
    return lines_.size();
  }
  std::vector<std::string> failures_since(size_t mark) {
    std::lock_guard guard(lock_);
    std::vector<std::string> out;
    for (size_t i = mark; i < lines_.size(); ++i)
      if (failure_line(lines_[i])) out.push_back(lines_[i]);
    return out;
  }

 private:
  std::mutex lock_;
  std::string partial_;
  std::vector<std::string> lines_;
};

namespace {

// The client thread's view for the requests: the facade, waits that pump, and what a call left.
class ClientHost : public LibraryHost {
 public:
  ClientHost(KovaInterface& facade, kern::Process& process,
             const std::function<std::vector<std::string>(size_t)>& failures,
             const std::function<size_t()>& mark, const std::atomic<bool>& finishing)
      : facade_(facade), process_(process), failures_(failures), mark_(mark),
        finishing_(finishing) {}
  KovaInterface& facade() override { return facade_; }
  bool wait_until(double seconds) override {
    for (;;) {
      pump();
      const double left_ms = (seconds - machine_seconds()) * 1000;
      if (left_ms <= 0) return true;
      if (finishing_.load()) return false;
      // At least a millisecond: Sleep(0) only yields, and in virtual time the clock moves only
      // while every thread waits, so a wait for the last fraction of a millisecond would spin
      // with the clock stopped for good.
      Sleep(DWORD(std::clamp(std::ceil(left_ms), 1.0, double(kPumpIntervalMs))));
    }
  }
  Outcome outcome_of(const std::function<void()>& call) override {
    auto& environment = win32::Environment::of(process_.kernel());
    const uint64_t calls = environment.device_control_count(process_.id());
    const size_t mark = mark_();
    call();
    return {failures_(mark), environment.device_control_count(process_.id()) != calls};
  }
  bool device_state_set(uint32_t slot, uint32_t state) override {
    DEVICE_INFO info{};
    info.state = state;
    info.idx = slot;
    DEVICE_INFO reply{};
    return driver_request(kova::kIoctlDeviceDisabledSet, &info, sizeof info, &reply);
  }

 private:
  KovaInterface& facade_;
  kern::Process& process_;
  std::function<std::vector<std::string>(size_t)> failures_;
  std::function<size_t()> mark_;
  const std::atomic<bool>& finishing_;  // the run is over
};

}  // namespace

LibraryClient::LibraryClient(sim::Machine& machine, const Options& options)
    : machine_(machine),
      trace_(std::make_shared<TraceLog>()),
      options_(options),
      process_(machine.create_process("library")) {
  win32::Environment::of(machine_.kernel())
      .set_debug_sink([trace = trace_](std::string_view text) { trace->piece(text); });
}

LibraryClient::~LibraryClient() {
  finish();
}

void LibraryClient::start() {
  kern::ProcessScope acting(process_);
  thread_ = CreateThread(nullptr, 0, &LibraryClient::client_thread, this, 0, nullptr);
  if (!thread_) {
    report_.errors.push_back("CreateThread");
    requests_done_.store(true);
  }
}

DWORD WINAPI LibraryClient::client_thread(LPVOID parameter) {
  static_cast<LibraryClient*>(parameter)->run();
  return 0;
}

void LibraryClient::run() {
  // Loaded here, so that its entry point's trace reaches this machine.
  void* module = dlopen(KOVA_INTERFACE_MODULE, RTLD_NOW | RTLD_LOCAL);
  auto* make = module ? reinterpret_cast<NewKovaInterfaceFunction>(dlsym(module, "NewKovaInterface"))
                      : nullptr;
  auto* destroy = module ? reinterpret_cast<DeleteKovaInterfaceFunction>(
                               dlsym(module, "DeleteKovaInterface"))
                         : nullptr;
  if (make == nullptr || destroy == nullptr) {
    const char* why = dlerror();
    report_.errors.push_back(std::string("loading the library: ") + (why ? why : "no export"));
    if (module) dlclose(module);
    requests_done_.store(true);
    while (!finishing_.load()) Sleep(kPumpIntervalMs);
    return;
  }

  KovaInterface* facade = make();
  RecordingSink sink;
  sink.facade = facade;
  ClientHost host(
      *facade, process_, [this](size_t mark) { return trace_->failures_since(mark); },
      [this] { return trace_->mark(); }, finishing_);
  const auto opened = host.outcome_of([&] { facade->open(&sink); });
  for (const std::string& line : opened.failures) report_.errors.push_back("open: " + line);
  // The changes are those after the open's own announcements.
  sink.start_recording();
  run_library_actions(host, options_, report_);
  requests_done_.store(true);
  while (!finishing_.load()) {
    pump();
    Sleep(kPumpIntervalMs);
  }

  if (void* bus = facade->get_bus()) {
    report_.devices = library_devices(*facade);
    LibraryListedBus listed{kBusId, {}};
    for (void* device : listed_devices(*facade)) listed.devices.push_back(facade->get_guid(device));
    report_.lists.push_back(std::move(listed));
    report_.bus = bus_snapshot(*facade, bus);
  }
  // A client leaves before the library goes: its teardown tells nobody.
  facade->close();
  destroy(facade);
  dlclose(module);
  sink.take_into(report_);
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
  win32::Environment::of(machine_.kernel()).set_debug_sink({});
  machine_.kernel().destroy_process(process_);
}

}  // namespace kovasim
