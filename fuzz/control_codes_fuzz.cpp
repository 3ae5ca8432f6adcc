// User control codes against OrvaneFirewire's control device. One machine with two devices and
// the driver lives across inputs, with a user process that holds two handles on
// \\.\OrvaneFirewire and six events of its own. Each input is a short sequence of requests the
// process sends: control codes with lengths and contents from the input, registrations for the
// bus notification events with live, closed, garbage and non-event handles, and closes and
// reopens of a handle (which ends its registration). Machine time runs between requests so the
// reconfigurations and register work items the requests queue get to run, and after the last one
// until the driver is quiet. Findings: sanitizer and verifier stops, a reply that claims more
// bytes than the output buffer holds, a driver that stays busy, and leaks: every
// kInputsPerMachine inputs and at exit the process closes its handles and the machine shuts down
// with its own leak check.
//
// Machine time is what an input costs, and a request that changes a setting costs a whole
// reconfiguration (a second or more of it; a rate change across bands several). So inputs share
// a budget of machine time: while the inputs before have used more than kBudgetPerInput100ns
// each, a whole input's setters and register writes go out one byte short of their required
// length (refused before the handler runs). A single input replayed in a fresh process always
// runs in full; CONTROL_CODES_FUZZ_TRACE=1 shows each request and its answer.
//
// Input: up to kMostRequests requests, each an op byte and what its kind reads.
//   op bit 0: which of the two handles; bits 1-3: the kind; bits 4-7: machine time afterwards
//   (kWaitUs).
//   kind 0-4: a control code of the table (byte: index modulo 38); kind 7: any code (4 bytes,
//     little endian). Then the lengths (byte: low nibble input, high nibble output; see
//     length()), then the contents of the input buffer: a patch count byte (modulo 4), each patch
//     a 16-bit offset (little endian, modulo the input length), a length byte and its bytes. The
//     buffer starts zeroed; a register request starts with a valid header (register space of
//     slot 0, count = input length - 16).
//   kind 5: a registration: per event a choice byte (handle()), then BUS_NOTIFICATIONS goes out.
//   kind 6: the handle is closed and opened again.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kernel/emu/Io.h"
#include "kernel/emu/Kernel.h"
#include "kernel/emu/Pnp.h"
#include "kernel/emu/Pool.h"
#include "kova/control_codes.h"
#include "kova/interface.h"
#include "kova/records.h"
#include "orvane/Inspect.h"
#include "orvane/OrvaneFirewire.h"
#include "sim/Machine.h"
#include "win32/windows.h"

namespace {

using std::chrono::milliseconds;

// Bounds the machine's own state (registry values, machine time) and gives a shutdown leak check
// every so often, not only at exit.
constexpr int kInputsPerMachine = 2000;
constexpr int kMostRequests = 8;
constexpr uint32_t kMostLength = 40000;
// Machine time after a request, by the op's high nibble: mostly a moment for the work items it
// queued to run to their next wait, now and then long enough for a pass to get going. (Machine
// time is what an input costs: a second of it runs the two devices' streams.)
constexpr int kWaitUs[16] = {100, 100, 100, 100, 100, 100,  100,  100,
                             100, 100, 100, 100, 500, 1000, 5000, 20000};
// Waiting for the driver to be quiet after the requests: steps and their bound (a rate change
// across bands with a lingering audio child takes several seconds, then a pass).
constexpr auto kQuietStep = milliseconds(20);
constexpr int kMostQuietSteps = 1500;

// Machine time an input may use on average; what an input uses beyond it is owed by the next.
constexpr int64_t kBudgetPerInput100ns = 40 * 10'000;

// Every code with the lengths its caller sends (the record in, the record out), and for the
// codes that may change a setting or a device the input length they require.
struct Code {
  uint32_t code;
  uint32_t in;
  uint32_t out;
  uint32_t costly_in = 0;
};

constexpr uint32_t kOhciTypical = kKovaOhciHeaderBytes + 16;

constexpr Code kCodes[] = {
    {kova::kIoctlBusClientsGet, 0, sizeof(BUS_CLIENTS)},
    {kova::kIoctlAsioBufferSizeSet, 4, 4, 4},
    {kova::kIoctlAsioBufferSizeGet, 20, 20},
    {kova::kIoctlAsioOpen, 21844, 21844},
    {kova::kIoctlAsioBuffersCreate, 8172, 8172},
    {kova::kIoctlAsioBuffersDispose, 8, 8},
    {kova::kIoctlAsioStart, 8, 8},
    {kova::kIoctlAsioStop, 8, 8},
    {kova::kIoctlAsioClose, 8, 8},
    {kova::kIoctlAsioInfoGet, 21844, 21844},
    {kova::kIoctlVersionGet, 0, 4},
    {kova::kIoctlDeviceOhciRead, kOhciTypical, kOhciTypical},
    {kova::kIoctlDeviceOhciWrite, kOhciTypical, kOhciTypical, kKovaOhciHeaderBytes},
    {kova::kIoctlBusStateGet, 0, sizeof(BUS_STATE)},
    {kova::kIoctlBusNotificationsSet, sizeof(BUS_NOTIFICATIONS), sizeof(BUS_NOTIFICATIONS)},
    {kova::kIoctlDeviceStatusGet, sizeof(DEVICE_STATUS), sizeof(DEVICE_STATUS)},
    {kova::kIoctlDeviceNicknameSet, sizeof(DEVICE_NICKNAME), sizeof(DEVICE_NICKNAME),
     sizeof(DEVICE_NICKNAME)},
    {kova::kIoctlAsioSampleRateSet, 12, 12},
    {kova::kIoctlAsioSampleRateCheck, 12, 12},
    {kova::kIoctlBusWdmEnableSet, 4, 4, 4},
    {kova::kIoctlBusWdmEnableGet, 0, 4},
    {kova::kIoctlBusBufferSizeSet, 4, 4, 4},
    {kova::kIoctlBusClockSourceSet, 4, 4, 4},
    {kova::kIoctlBusSampleRateSet, 4, 4, 4},
    {kova::kIoctlBusMasterSet, 8, 8, 8},
    {kova::kIoctlDeviceDisabledSet, sizeof(DEVICE_INFO), sizeof(DEVICE_INFO), sizeof(DEVICE_INFO)},
    {kova::kIoctlBusCountersGet, 0, sizeof(BUS_COUNTERS)},
    {kova::kIoctlBusOperationModeSet, 4, 4, 4},
    {kova::kIoctlBusOperationModeGet, 0, 4},
    {kova::kIoctlBusNotificationsGet, 0, sizeof(DEVICE_NOTIFICATIONS)},
    {kova::kIoctlBusSpeakerConfigGet, sizeof(SPEAKER_CONFIG), sizeof(SPEAKER_CONFIG)},
    {kova::kIoctlBusSpeakerConfigSet, sizeof(SPEAKER_CONFIG), sizeof(SPEAKER_CONFIG),
     sizeof(SPEAKER_CONFIG)},
    {kova::kIoctlBusChannelsGet, 8, sizeof(BUS_CHANNELS)},
    {kova::kIoctlBusSpeakerMapGet, sizeof(SPEAKER_MAP), sizeof(SPEAKER_MAP)},
    {kova::kIoctlBusSpeakerMapSet, sizeof(SPEAKER_MAP), sizeof(SPEAKER_MAP), sizeof(SPEAKER_MAP)},
    {kova::kIoctlBusAc3RouteSet, sizeof(AC3_ROUTE), sizeof(AC3_ROUTE), sizeof(AC3_ROUTE)},
    {kova::kIoctlBusBufferSizeMinGet, 0, 4},
    {kova::kIoctlBusCountersClear, 0, 0},
};
constexpr size_t kCodeCount = sizeof(kCodes) / sizeof(kCodes[0]);
static_assert(kCodeCount == 38);

// The table's entry of a code, whichever way the input named it.
Code code_of(uint32_t value) {
  for (const Code& c : kCodes)
    if (c.code == value) return c;
  return {value, 8, 8};
}

constexpr int kHandles = 2;

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
  uint16_t u16() {
    const uint16_t low = byte();
    return uint16_t(low | byte() << 8);
  }
  uint32_t u32() {
    const uint32_t low = u16();
    return low | uint32_t(u16()) << 16;
  }
};

uint32_t u32_of(HANDLE handle) {
  return uint32_t(reinterpret_cast<uintptr_t>(handle));
}

class Harness {
 public:
  Harness() { boot(); }

  void run(const uint8_t* data, size_t size);

  // The process lets go of everything, then the machine's own leak check; a leak stops the run.
  void shut_down() {
    if (!machine_) return;
    {
      kern::ProcessScope acting(*process_);
      for (HANDLE& h : controls_) {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
      }
      for (HANDLE& e : events_) {
        if (e != nullptr) CloseHandle(e);
        e = nullptr;
      }
    }
    until_quiet();
    const auto leaks = machine_->shutdown();
    if (!leaks.empty()) {
      std::fprintf(stderr, "pool leaked at machine shutdown:\n%s", sim::describe(leaks).c_str());
      std::abort();
    }
    process_ = nullptr;
    machine_.reset();
  }

 private:
  void boot() {
    inputs_ = 0;
    sim::MachineOptions options;
    options.devices = {"tamberlo", "quel"};
    options.device_options.log_capacity = 0;
    options.device_options.clock_accept_delay_100ns = sim::kTypicalClockAcceptDelay100ns;
    machine_ = std::make_unique<sim::Machine>(options);
    // Small blocks share slabs (redzones checked at free, quarantined): a page and a guard page
    // per block cost two page-table changes per free, most of the run's time.
    machine_->kernel().pool().set_guarded_limit(0);
    const std::u16string hardware_id(orvane::kHardwareId,
                                     orvane::kHardwareId + sizeof(orvane::kHardwareId) - 1);
    if (!NT_SUCCESS(machine_->kernel().pnp().install_driver(
            kova::kServiceName, OrvaneFirewireDriverEntry, {hardware_id})))
      std::abort();
    machine_->settle();
    if (!until_quiet()) {
      std::fprintf(stderr, "the driver did not come up quiet\n");
      std::abort();
    }
    process_ = &machine_->create_process("control-client");
    kern::ProcessScope acting(*process_);
    // As the device-access library makes them: auto-reset, InterfaceReady manual-reset and set.
    for (uint32_t i = 0; i < kova::kBusNotificationEvents; ++i) {
      const bool ready = i == kova::kBusNotificationInterfaceReady;
      events_[i] = CreateEventA(nullptr, ready, ready, nullptr);
      if (events_[i] == nullptr) std::abort();
    }
    for (HANDLE& h : controls_) h = INVALID_HANDLE_VALUE;
    for (int i = 0; i < kHandles; ++i)
      if (!open(i)) {
        std::fprintf(stderr, "the control device does not open after boot\n");
        std::abort();
      }
  }

  PDRIVER_OBJECT driver() { return machine_->kernel().io().find_driver(kova::kServiceName); }

  // Runs machine time until the driver has no rebuild or teardown pending (or the bound).
  bool until_quiet() {
    for (int step = 0; step < kMostQuietSteps; ++step) {
      if (!orvane::snapshot_bus(driver()).busy) return true;
      machine_->run_for(kQuietStep);
    }
    return false;
  }

  // Opens handle `i` (the open is refused while a rebuild is pending: let it finish first).
  bool open(int i) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      {
        kern::ProcessScope acting(*process_);
        controls_[i] = CreateFileA("\\\\.\\OrvaneFirewire", GENERIC_READ | GENERIC_WRITE, 0,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
      }
      if (controls_[i] != INVALID_HANDLE_VALUE) return true;
      until_quiet();
    }
    return false;
  }

  void close(int i) {
    if (controls_[i] == INVALID_HANDLE_VALUE) return;
    kern::ProcessScope acting(*process_);
    if (!CloseHandle(controls_[i])) {
      std::fprintf(stderr, "closing a control handle failed\n");
      std::abort();
    }
    controls_[i] = INVALID_HANDLE_VALUE;
  }

  uint32_t length(Reader& in, uint8_t nibble, uint32_t typical) {
    switch (nibble) {
      case 9:
        return typical == 0 ? 0 : typical - 1;
      case 10:
        return 0;
      case 11:
        return typical + in.byte();
      case 12:
      case 13:
        return in.u16() % (kMostLength + 1);
      case 14:
        return 4;
      case 15:
        return kKovaOhciHeaderBytes + 4u * in.byte();
      default:
        return typical;
    }
  }

  // One event handle of a registration: mostly the process's own event for that index.
  uint32_t handle(Reader& in, uint32_t index, int self) {
    const uint8_t choice = in.byte();
    switch (choice % 8) {
      case 4:
        return in.u32();  // whatever the input says
      case 5: {           // an event closed again before the request
        kern::ProcessScope acting(*process_);
        HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (e == nullptr) std::abort();
        CloseHandle(e);
        return u32_of(e);
      }
      case 6:  // a handle that is no event: a control handle
        return u32_of(controls_[(self + (choice >> 3)) % kHandles]);
      case 7:
        return 0;
      default:  // a live event, now and then of another index
        return u32_of(events_[(choice >> 3) % 2 ? (index + (choice >> 4)) % 6 : index]);
    }
  }

  void send(int i, uint32_t code, const std::vector<uint8_t>& input, uint32_t out_size) {
    if (controls_[i] == INVALID_HANDLE_VALUE && !open(i)) return;
    std::vector<uint8_t> output(out_size, 0xA5);
    DWORD bytes = 0;
    BOOL ok;
    DWORD error;
    {
      kern::ProcessScope acting(*process_);
      ok = DeviceIoControl(controls_[i], code, const_cast<uint8_t*>(input.data()),
                           DWORD(input.size()), output.data(), out_size, &bytes, nullptr);
      error = ok ? 0 : GetLastError();
    }
    if (trace_)
      std::fprintf(stderr, "  handle %d code 0x%08x in %zu out %u: error %u, %u bytes\n", i, code,
                   input.size(), unsigned(out_size), unsigned(error), unsigned(bytes));
    if (bytes > out_size) {
      std::fprintf(stderr, "code 0x%08x returned %u bytes into %u\n", code, unsigned(bytes),
                   unsigned(out_size));
      std::abort();
    }
  }

  std::unique_ptr<sim::Machine> machine_;
  kern::Process* process_ = nullptr;
  HANDLE controls_[kHandles] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
  HANDLE events_[kova::kBusNotificationEvents] = {};
  int inputs_ = 0;
  int64_t owed_ = 0;  // machine time used beyond the budget, 100 ns
  // Each request and its answer on stderr, to follow a finding.
  const bool trace_ = std::getenv("CONTROL_CODES_FUZZ_TRACE") != nullptr;
};

void Harness::run(const uint8_t* data, size_t size) {
  if (inputs_ == kInputsPerMachine) {
    shut_down();
    boot();
  }
  ++inputs_;
  const int64_t start = machine_->now();
  const bool owing = owed_ > 0;
  if (trace_)
    std::fprintf(stderr, "input %d%s at %lld ms\n", inputs_, owing ? " (owing)" : "",
                 static_cast<long long>(start / 10'000));
  Reader in{data, size};
  for (int r = 0; r < kMostRequests && in.more(); ++r) {
    const uint8_t op = in.byte();
    const int self = op & 1;
    const int kind = op >> 1 & 7;
    if (kind == 5) {
      BUS_NOTIFICATIONS record{};
      for (uint32_t e = 0; e < kova::kBusNotificationEvents; ++e)
        record.events[e] = handle(in, e, self);
      std::vector<uint8_t> input(sizeof record);
      std::memcpy(input.data(), &record, sizeof record);
      send(self, kova::kIoctlBusNotificationsSet, input, sizeof record);
    } else if (kind == 6) {
      close(self);
      const bool opened = open(self);
      if (trace_)
        std::fprintf(stderr, "  handle %d closed, %s\n", self, opened ? "opened" : "not opened");
    } else {
      const Code code = kind == 7 ? code_of(in.u32()) : kCodes[in.byte() % kCodeCount];
      const uint8_t lengths = in.byte();
      uint32_t in_size = length(in, lengths & 15, code.in);
      if (owing && code.costly_in != 0 && in_size >= code.costly_in) in_size = code.costly_in - 1;
      const uint32_t out_size = length(in, lengths >> 4, code.out);
      std::vector<uint8_t> input(in_size, 0);
      if ((code.code == kova::kIoctlDeviceOhciRead || code.code == kova::kIoctlDeviceOhciWrite) &&
          in_size >= kKovaOhciHeaderBytes) {
        const OHCI_HEADER header{0xFFFF, 0xE0000000, in_size - kKovaOhciHeaderBytes, 0};
        std::memcpy(input.data(), &header, sizeof header);
      }
      for (int patches = in.byte() % 4; patches > 0; --patches) {
        const uint16_t offset = in.u16();
        const uint8_t count = in.byte();
        for (uint32_t k = 0; k < count && in.more(); ++k) {
          const uint8_t value = in.byte();
          if (in_size != 0) input[(offset + k) % in_size] = value;
        }
      }
      send(self, code.code, input, out_size);
    }
    machine_->run_for(std::chrono::microseconds(kWaitUs[op >> 4]));
  }
  const orvane::BusSnapshot before = orvane::snapshot_bus(driver());
  if (!until_quiet()) {
    std::fprintf(stderr, "the driver is still busy %d s after the requests\n",
                 int(kMostQuietSteps * kQuietStep / milliseconds(1000)));
    // Whether it is stuck or rebuilding over and over, and on what.
    const orvane::BusSnapshot after = orvane::snapshot_bus(driver());
    std::fprintf(stderr,
                 "passes %u -> %u, teardowns %u -> %u, restarts %u -> %u, talk restarts %u -> %u;"
                 " rate index %u, clock source %u, master slot %u, %zu devices, %zu streams,"
                 " %zu children, machine time %.3f s\n",
                 before.reconfigurations, after.reconfigurations, before.teardowns,
                 after.teardowns, before.restarts, after.restarts, before.talk_restarts,
                 after.talk_restarts, after.rate_index, after.clock_source, after.master_slot,
                 orvane::snapshot_devices(driver()).size(), after.streams.size(),
                 after.children.size(), double(machine_->now()) / 1e7);
    std::abort();
  }
  owed_ = std::max<int64_t>(0, owed_ + machine_->now() - start - kBudgetPerInput100ns);
}

Harness* harness = nullptr;

void shut_down_at_exit() {
  if (harness != nullptr) harness->shut_down();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  harness = new Harness();
  std::atexit(shut_down_at_exit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  harness->run(data, size);
  return 0;
}
