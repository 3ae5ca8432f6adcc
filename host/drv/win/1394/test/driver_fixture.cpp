/*
 * Runs the FireWire driver inside a simulated machine and records the calls it makes to its
 * services. RecordingServices wraps most service calls and appends a timestamped label under a
 * lock. Switches on it can swap in canned results or skip the real work. DriverTest builds the
 * machine and a client process, and publishes its services through a global so the driver created
 * at install picks them up. It checks for leaks at shutdown. Tests install the driver, call settle
 * to let pending work drain, and then act through handles opened as the client process.
 */
#include "driver_fixture.h"

#include <algorithm>
#include <utility>

#include "Interface.h"
#include "IsochStreams.h"
#include "WorkItem.h"
#include "kernel/emu/Dispatcher.h"
#include "kernel/emu/Registry.h"
#include "kit/Driver.h"
#include "orvane/OrvaneFirewire.h"

namespace orvane::testing {

namespace {

// The services the next driver instance is built with (tests run one at a time).
RecordingServices* g_services = nullptr;

// The only constructor takes no arguments, so the driver reads its services from g_services. That
// pointer is non-null only while a DriverTest exists, so the driver must be created inside that
// window.
class TestDriver : public FirewireDriver {
 public:
  TestDriver() : FirewireDriver(*g_services) {}
};

NTSTATUS test_entry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  return kit::driver_entry<TestDriver>(driver, path);
}

// Machine interrupt time in 100 ns units, used to timestamp recorded calls.
int64_t now() {
  return int64_t(KeQueryInterruptTime());
}

sim::MachineOptions options_for(std::vector<std::string> models,
                                sim::KovaDeviceOptions device_options, bool concurrent_threads,
                                uint16_t wdm_version, int64_t performance_frequency) {
  sim::MachineOptions options;
  // A zero frequency keeps the machine's default.
  if (performance_frequency != 0) options.performance_frequency = performance_frequency;
  options.wdm_version = wdm_version;
  options.devices = std::move(models);
  options.device_options = device_options;
  options.concurrent_threads = concurrent_threads;
  return options;
}

}  // namespace

// ---- recording services --------------------------------------------------------------------

void RecordingServices::log(std::string what) {
  std::lock_guard guard(lock_);
  calls_.push_back({std::move(what), now()});
}

std::vector<std::string> RecordingServices::calls() const {
  std::lock_guard guard(lock_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.what);
  return out;
}

std::vector<RecordingServices::Call> RecordingServices::timed_calls() const {
  std::lock_guard guard(lock_);
  return calls_;
}

void RecordingServices::clear() {
  std::lock_guard guard(lock_);
  calls_.clear();
}

NTSTATUS RecordingServices::device_arrival(SystemObject& s, PDEVICE_OBJECT target, ULONG* slot,
                                           PUNICODE_STRING path, PDEVICE_OBJECT pdo,
                                           ULONG* generation) {
  // With an override set, the production arrival never runs and no slot is assigned, so the log
  // entry carries no slot number.
  if (arrival_override) {
    log("arrival (overridden)");
    return arrival_override(target);
  }
  const NTSTATUS status =
      ProductionServices::device_arrival(s, target, slot, path, pdo, generation);
  // Logged after the production call, so the entry shows the slot that arrival just filled.
  log("arrival " + std::to_string(*slot));
  return status;
}

ULONG RecordingServices::device_removal(SystemObject& s, ULONG slot) {
  log("removal " + std::to_string(slot));
  return ProductionServices::device_removal(s, slot);
}

NTSTATUS RecordingServices::owner_release(SystemObject&, ULONG slot) {
  log("owner_release " + std::to_string(slot));
  // The production release is never called; the test chooses the result through
  // owner_release_status.
  return owner_release_status;
}

void RecordingServices::claim_rearm(SystemObject& s, ULONG slot) {
  log("claim_rearm " + std::to_string(slot));
  ProductionServices::claim_rearm(s, slot);
}

void RecordingServices::bus_reset_followup(SystemObject& s) {
  log("followup begin");
  // A nonzero followup_delay holds the follow-up between its begin and end entries. This lets a
  // test make other events happen while it is in progress.
  if (followup_delay) delay(followup_delay);
  ProductionServices::bus_reset_followup(s);
  log("followup end");
}

void RecordingServices::client_event_set(SystemObject& s, ULONG event) {
  log("event " + std::to_string(event));
  ProductionServices::client_event_set(s, event);
}

void RecordingServices::client_ready_clear(SystemObject& s) {
  log("ready_clear");
  ProductionServices::client_ready_clear(s);
}

// Only recorded; no production reset is requested.
void RecordingServices::asio_reset_request(SystemObject&) {
  log("asio_reset");
}
void RecordingServices::streams_stop_all(SystemObject& s) {
  log("stop_all");
  ProductionServices::streams_stop_all(s);
}
void RecordingServices::streams_flush_staging(SystemObject& s) {
  log("flush");
  ProductionServices::streams_flush_staging(s);
}
ULONG RecordingServices::streams_destroy_all(SystemObject& s) {
  log("destroy_all");
  return ProductionServices::streams_destroy_all(s);
}

NTSTATUS RecordingServices::device_control(SystemObject& s, PIRP irp) {
  log("device_control");
  return ProductionServices::device_control(s, irp);
}

NTSTATUS RecordingServices::child_dispatch(FirewireDriver& driver, PDEVICE_OBJECT child, PIRP irp) {
  // Only IRPs sent to fake_child are intercepted. They are completed at once with child_status,
  // and their major function is logged.
  if (child != fake_child) return ProductionServices::child_dispatch(driver, child, irp);
  log("child major " + std::to_string(IoGetCurrentIrpStackLocation(irp)->MajorFunction));
  irp->IoStatus.Status = child_status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return child_status;
}

void RecordingServices::reconfigure(SystemObject& s) {
  log("reconfigure");
  ProductionServices::reconfigure(s);
}

void RecordingServices::teardown(SystemObject& s) {
  log("teardown");
  ProductionServices::teardown(s);
}

NTSTATUS RecordingServices::entry_changed(SystemObject& s, DEVICE_RECORD& record, bool tx,
                                          ULONG index, bool* changed) {
  const std::string what = std::string(tx ? "tx" : "rx") + "_changed " + std::to_string(index);
  // With real checks off, the device record is not consulted. The answer is whatever
  // entries_changed holds, and the log entry has no result suffix.
  if (!real_entry_checks) {
    log(what);
    *changed = entries_changed;
    return STATUS_SUCCESS;
  }
  const NTSTATUS status = ProductionServices::entry_changed(s, record, tx, index, changed);
  // The suffix is " failed" when the check errors, otherwise " yes" or " no" from *changed.
  log(what + (!NT_SUCCESS(status) ? " failed" : *changed ? " yes" : " no"));
  return status;
}

void RecordingServices::timing_changed(SystemObject& s) {
  log("timing_changed");
  // The change is always logged, but it only reaches production when timing is set.
  if (timing) ProductionServices::timing_changed(s);
}

void RecordingServices::engine_reset(SystemObject& s) {
  // std::exchange clears the hook before running it, so it fires once, on the next engine reset. A
  // hook that installs a new hook defers that one to the following reset.
  if (auto hook = std::exchange(during_pass, nullptr)) hook();
  ProductionServices::engine_reset(s);
}

NTSTATUS RecordingServices::stream_create(SystemObject& s, ULONG slot, ULONG entry, ULONG index,
                                          ULONG kind) {
  // With streams off, creation reports success without building any stream.
  if (!streams) return STATUS_SUCCESS;
  return ProductionServices::stream_create(s, slot, entry, index, kind);
}

// ---- fixture ---------------------------------------------------------------------------------

DriverTest::DriverTest(std::vector<std::string> models, sim::KovaDeviceOptions device_options,
                       bool concurrent_threads, uint16_t wdm_version,
                       int64_t performance_frequency)
    : machine(options_for(std::move(models), device_options, concurrent_threads, wdm_version,
                          performance_frequency)),
      client(machine.create_process("client")) {
  // The machine may run concurrent threads, and forking death tests would not copy them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Set after the members are built, so the driver created at install sees this fixture's
  // services.
  g_services = &services;
}

DriverTest::~DriverTest() {
  // Shutdown returns anything still allocated, and any leak fails the test.
  const auto leaks = machine.shutdown();
  EXPECT_TRUE(leaks.empty()) << sim::describe(leaks);
  g_services = nullptr;
}

void DriverTest::install() {
  // The size minus one drops the character array's terminating null.
  const std::u16string id(kHardwareId, kHardwareId + sizeof(kHardwareId) - 1);
  ASSERT_EQ(machine.kernel().pnp().install_driver("OrvaneFirewire", test_entry, {id}),
            STATUS_SUCCESS);
  settle();
}

void DriverTest::settle() {
  // A moment of machine time first: whatever was set off (DPCs, work items) runs to its next wait.
  run_ms(1);
  for (int round = 0; round < 6000; ++round) {  // up to a minute of machine time
    machine.settle();
    PDRIVER_OBJECT object = machine.kernel().io().find_driver("OrvaneFirewire");
    ControlDevice* cd =
        object ? static_cast<FirewireDriver*>(kit::Driver::from(object))->control() : nullptr;
    // Settled also when no driver or control device exists yet. Otherwise it needs no pending
    // reconfigure and no notification work, and teardowns must be either finished or blocked
    // behind a surprise removal.
    if (cd == nullptr || (shared_load(cd->sys().reconfigure_pending) == 0 &&
                          // a teardown waits for as long as a surprise removal is outstanding
                          (shared_load(cd->sys().teardowns_outstanding) == 0 ||
                           shared_load(cd->sys().surprise_removals) != 0) &&
                          shared_load(cd->sys().notification_work_outstanding) == 0))
      return;
    run_ms(10);
  }
  // Reached after 6000 rounds of 10 ms without the conditions holding.
  ADD_FAILURE() << "the driver did not settle";
}

FirewireDriver& DriverTest::driver() {
  PDRIVER_OBJECT object = machine.kernel().io().find_driver("OrvaneFirewire");
  EXPECT_NE(object, nullptr);
  return *static_cast<FirewireDriver*>(kit::Driver::from(object));
}

std::vector<FirewireDevice*> DriverTest::fdos() {
  std::vector<FirewireDevice*> out;
  // dynamic_cast skips device objects that are not FirewireDevice, such as the control device.
  for (PDEVICE_OBJECT d = driver().driver_object()->DeviceObject; d; d = d->NextDevice)
    if (auto* fdo = dynamic_cast<FirewireDevice*>(kit::Device::from(d))) out.push_back(fdo);
  // Sorting by instance gives tests a stable index regardless of the order devices were created.
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->instance() < b->instance(); });
  return out;
}

HANDLE DriverTest::open_control(DWORD* error) {
  // The open is attributed to the client process, so the driver sees it as a user-mode open.
  kern::ProcessScope acting(client);
  HANDLE h = CreateFileA("\\\\.\\OrvaneFirewire", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  // The error is read straight after CreateFileA so no later call overwrites it; it is 0 on
  // success.
  if (error) *error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  return h;
}

void DriverTest::close(HANDLE handle) {
  kern::ProcessScope acting(client);
  EXPECT_TRUE(CloseHandle(handle));
}

DriverTest::Reply DriverTest::request(HANDLE handle, DWORD code, const void* in, DWORD in_size,
                                      void* out, DWORD out_size) {
  kern::ProcessScope acting(client);
  Reply reply{};
  reply.ok = DeviceIoControl(handle, code, const_cast<void*>(in), in_size, out, out_size,
                             &reply.bytes, nullptr) != FALSE;
  // GetLastError is only meaningful when the request failed, so success reports 0.
  reply.error = reply.ok ? 0 : GetLastError();
  return reply;
}

sim::KovaDevice& DriverTest::device_of(FirewireDevice* fdo) {
  const ULONGLONG guid = record_of(fdo).guid64;
  for (const auto& d : machine.devices())
    if (d->guid() == guid) return *d;
  ADD_FAILURE() << "no simulated device with guid " << guid;
  // The test has already failed here. The first device is returned only so the caller still gets a
  // reference.
  return *machine.devices().front();
}

size_t DriverTest::count(const std::string& call) const {
  const auto calls = services.calls();
  return size_t(std::count(calls.begin(), calls.end(), call));
}

ULONG DriverTest::slot_of(const sim::KovaDevice& device) {
  // Only occupied slots (non-null target) are matched, and kDevices means no slot holds the
  // device.
  for (ULONG s = 0; s < kDevices; ++s)
    if (sys().devices[s].target && sys().devices[s].guid64 == device.guid()) return s;
  return kDevices;
}

bool DriverTest::listening(ULONG slot) {
  int streams = 0;
  for (ULONG k = 0; k < kStreams; ++k) {
    const IsochStream* s = sys().listen()[k];
    if (s == nullptr || s->slot != slot) continue;
    // One stopped stream for the slot means not listening, and so do zero streams; for example,
    // two started streams give true.
    if (!s->started) return false;
    ++streams;
  }
  return streams != 0;
}

size_t DriverTest::stack_opens(FirewireDevice* device) {
  return machine.kernel().io().open_count(device->pdo());
}

HANDLE open_interface(kern::PnpManager& pnp, PDEVICE_OBJECT pdo) {
  for (const auto& i : pnp.interfaces(&device_interface_guid(), false)) {
    if (i.pdo != pdo) continue;
    // UNICODE_STRING lengths are in bytes, so each char16_t counts as 2.
    UNICODE_STRING link{USHORT(i.link.size() * 2), USHORT(i.link.size() * 2),
                        const_cast<char16_t*>(i.link.data())};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &link, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb;
    HANDLE handle = nullptr;
    // Each interface registered for this PDO is tried in turn, and the first successful open is
    // returned; nullptr means none opened.
    if (NT_SUCCESS(ZwCreateFile(&handle, GENERIC_READ, &attributes, &iosb, nullptr,
                                FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN,
                                FILE_NON_DIRECTORY_FILE, nullptr, 0)))
      return handle;
  }
  return nullptr;
}

}  // namespace orvane::testing
