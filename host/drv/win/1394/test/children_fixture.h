// A machine with OrvaneFirewire installed whose services route the child nodes to the real child
// layer, and whose rebuild only discovers the devices: the tests make and drop children
// themselves, as the reconfiguration will. Also a stub class driver that the PnP manager can bind
// to a child, and helpers that send a child any request.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Children.h"
#include "ControlDevice.h"
#include "DeviceTable.h"
#include "Discovery.h"
#include "FirewireDriver.h"
#include "ProductionServices.h"
#include "kernel/emu/Io.h"
#include "kernel/emu/Pnp.h"
#include "kit/Mutex.h"
#include "orvane/OrvaneFirewire.h"
#include "pass_through_class.h"
#include "sim/Machine.h"

namespace orvane::testing {

// Production services, except that child requests go to the real child layer, and reconfiguration
// and teardown only rediscover the devices and never make or drop children themselves.
class ChildServices : public ProductionServices {
 public:
  // Read by device_removal and the drop overrides, so it must be set before any of them runs.
  FirewireDriver* driver = nullptr;  // set once the driver is loaded

  NTSTATUS child_dispatch(FirewireDriver& d, PDEVICE_OBJECT child, PIRP irp) override {
    return orvane::child_dispatch(d, child, irp);
  }
  // The parent's removal takes its children with it, whatever they were.
  ULONG device_removal(SystemObject& s, ULONG slot) override {
    children_parent_removed(*driver, s, slot);
    return ProductionServices::device_removal(s, slot);
  }
  void child_midi_drop(SystemObject& s, ULONG slot, bool input) override {
    orvane::child_midi_drop(*driver, s, slot, input);
  }
  void child_audio_drop_unused(SystemObject& s) override {
    orvane::child_audio_drop_unused(*driver, s);
  }
  // The device caches the children are made from: section table and discovery, nothing else.
  void reconfigure(SystemObject& s) override {
    // Config mutex before dispatch mutex: the same order locked() takes them in.
    kit::MutexGuard config(*s.config_mutex);
    kit::MutexGuard dispatch(*s.dispatch_mutex);
    for (ULONG slot = 0; slot < kDevices; ++slot) {
      DEVICE_RECORD& r = s.devices[slot];
      // Empty or removed slots are skipped. Every other slot becomes active, and discovery runs
      // only when its section table was read.
      if (r.target == nullptr || r.state == kDeviceStateRemoved) continue;
      r.state = kDeviceStateActive;
      if (NT_SUCCESS(register_read_quadlets(r, 0, sizeof(r.sections), r.sections)))
        device_discover(s, r, slot);
    }
    // A master slot that is out of range or has no target moves to the first occupied slot. For
    // example, master 7 with slots 0 and 1 occupied becomes 0. With no device at all, the master
    // slot stays as it was.
    if (s.master_slot >= kDevices || s.devices[s.master_slot].target == nullptr)
      for (ULONG slot = 0; slot < kDevices; ++slot)
        if (s.devices[slot].target != nullptr) {
          s.master_slot = slot;
          break;
        }
    // Clearing the pending flags is what lets settle() see reconfigure_pending at zero and stop
    // waiting.
    shared_store(s.reconfigure_pending, 0);
    s.arrival_pending = s.removal_pending = 0;
    client_event_set(s, kBusNotificationInterfaceReady);
  }
  void teardown(SystemObject& s) override {
    kit::MutexGuard config(*s.config_mutex);
    kit::MutexGuard dispatch(*s.dispatch_mutex);
    // Another reconfiguration is queued only while devices remain. The decrement then lets
    // settle() see no teardown outstanding.
    if (s.device_count != 0) reconfigure_queue(s);
    InterlockedDecrement(&s.teardowns_outstanding);
  }
};

// The services the next driver instance is built with (tests run one at a time).
inline ChildServices* g_child_services = nullptr;

class ChildTestDriver : public FirewireDriver {
 public:
  // kit::driver_entry builds the driver without arguments, so the services come from the global,
  // which the fixture sets before the driver loads.
  ChildTestDriver() : FirewireDriver(*g_child_services) {}
};

inline NTSTATUS child_test_entry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  return kit::driver_entry<ChildTestDriver>(driver, path);
}

// ---- a class driver that only passes requests down, logging the PnP ones --------------------

struct StubLog {
  // Guards `minors`, because PnP requests can reach the stub from the machine's own threads as
  // well as from the test thread.
  std::mutex lock;
  std::vector<std::string> minors;
  void add(std::string what) {
    std::lock_guard guard(lock);
    minors.push_back(std::move(what));
  }
  std::vector<std::string> take() {
    std::lock_guard guard(lock);
    // Returns everything logged so far and leaves the log empty, so each check sees only what
    // happened since the last one.
    return std::exchange(minors, {});
  }
};
inline StubLog* g_stub_log = nullptr;

// Only these four PnP minors get a name. stub_pnp logs nothing for any other.
inline const char* stub_minor_name(UCHAR minor) {
  switch (minor) {
    case IRP_MN_START_DEVICE:
      return "START";
    case IRP_MN_QUERY_REMOVE_DEVICE:
      return "QUERY_REMOVE";
    case IRP_MN_REMOVE_DEVICE:
      return "REMOVE";
    case IRP_MN_SURPRISE_REMOVAL:
      return "SURPRISE_REMOVAL";
    default:
      return nullptr;
  }
}

// Logs the minor, if it has a name, before passing the request down, so the log keeps the order in
// which the stack saw the requests.
inline NTSTATUS stub_pnp(PDEVICE_OBJECT device, PIRP irp) {
  if (const char* name = stub_minor_name(IoGetCurrentIrpStackLocation(irp)->MinorFunction))
    g_stub_log->add(name);
  return pass_through::pnp(device, irp);
}

inline NTSTATUS stub_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  pass_through::install(driver);
  driver->MajorFunction[IRP_MJ_PNP] = stub_pnp;
  return STATUS_SUCCESS;
}

// ---- the fixture -------------------------------------------------------------------------------

class ChildrenTest : public ::testing::Test {
 protected:
  // The globals are set before any driver loads, because child_test_entry and stub_pnp read them
  // during install().
  explicit ChildrenTest(std::vector<std::string> models = {"tamberlo", "quel", "varnisk"},
                        uint16_t wdm_version = 0x0120)
      : machine(options_for(std::move(models), wdm_version)) {
    g_child_services = &services;
    g_stub_log = &stub_log;
  }
  ~ChildrenTest() override {
    // Shutdown reports leaked objects, and any leak fails the test. The globals are cleared only
    // afterwards, since shutdown can still reach the driver and the stub.
    const auto leaks = machine.shutdown();
    EXPECT_TRUE(leaks.empty()) << sim::describe(leaks);
    g_child_services = nullptr;
    g_stub_log = nullptr;
  }

  static sim::MachineOptions options_for(std::vector<std::string> models, uint16_t wdm_version) {
    sim::MachineOptions options;
    options.devices = std::move(models);
    options.wdm_version = wdm_version;
    return options;
  }

  kern::PnpManager& pnp() { return machine.kernel().pnp(); }

  // Installs the driver (it binds to the devices present) and waits until everything settled.
  void install() {
    // The hardware ID is built from the constant's characters without its terminator.
    const std::u16string id(kHardwareId, kHardwareId + sizeof(kHardwareId) - 1);
    ASSERT_EQ(pnp().install_driver("OrvaneFirewire", child_test_entry, {id}), STATUS_SUCCESS);
    // Set once the driver object exists, and before settle() lets any removal or drop reach the
    // services.
    services.driver = &driver();
    settle();
  }
  void install_stub(const char16_t* id) {
    ASSERT_EQ(pnp().install_driver("StubClass", stub_entry, {id}), STATUS_SUCCESS);
  }
  // Runs the machine for 1 ms, then for up to 100 rounds settles it and checks the three
  // outstanding counters, advancing 10 ms between rounds, which is about 1 s of machine time at
  // most. With no driver or control device loaded, it returns at once.
  void settle() {
    machine.run_for(std::chrono::milliseconds(1));
    for (int round = 0; round < 100; ++round) {
      machine.settle();
      PDRIVER_OBJECT object = machine.kernel().io().find_driver("OrvaneFirewire");
      ControlDevice* cd =
          object ? static_cast<FirewireDriver*>(kit::Driver::from(object))->control() : nullptr;
      if (cd == nullptr || (shared_load(cd->sys().reconfigure_pending) == 0 &&
                            shared_load(cd->sys().teardowns_outstanding) == 0 &&
                            shared_load(cd->sys().notification_work_outstanding) == 0))
        return;
      machine.run_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the driver did not settle";
  }

  FirewireDriver& driver() {
    PDRIVER_OBJECT object = machine.kernel().io().find_driver("OrvaneFirewire");
    EXPECT_NE(object, nullptr);
    return *static_cast<FirewireDriver*>(kit::Driver::from(object));
  }
  SystemObject& sys() { return driver().control()->sys(); }
  // Matches by GUID among occupied slots only. An unknown device is reported as a failure and slot
  // 0 is returned.
  ULONG slot_of(const sim::KovaDevice& d) {
    for (ULONG s = 0; s < kDevices; ++s)
      if (sys().devices[s].target && sys().devices[s].guid64 == d.guid()) return s;
    ADD_FAILURE() << "device not registered";
    return 0;
  }

  // The creation and drop operations run as the reconfiguration runs them.
  template <typename Fn>
  auto locked(Fn fn) {
    kit::MutexGuard config(*sys().config_mutex);
    kit::MutexGuard dispatch(*sys().dispatch_mutex);
    return fn();
  }
  NTSTATUS midi_create(ULONG slot, bool input, bool* created = nullptr) {
    bool made = false;
    const NTSTATUS status =
        locked([&] { return child_midi_create(driver(), sys(), slot, input, &made); });
    if (created) *created = made;
    return status;
  }
  // Makes the PnP manager ask the parent for its bus relations again; this is how new and dropped
  // children are seen.
  void report(ULONG slot) { IoInvalidateDeviceRelations(sys().devices[slot].pdo, BusRelations); }

  std::vector<CHILD_EXTENSION*> children() {
    std::vector<CHILD_EXTENSION*> out;
    driver().children().for_each([&](CHILD_EXTENSION& c) { out.push_back(&c); });
    return out;
  }
  CHILD_EXTENSION* child(ULONG type, ULONG kind, ULONG slot) {
    return driver().children().find_if([=](const CHILD_EXTENSION& c) {
      return c.type == type && c.kind == kind && c.device_slot == slot;
    });
  }
  CHILD_EXTENSION* midi(ULONG slot, bool input) {
    return child(kChildTypeMidi, input ? kChildMidiIn : kChildMidiOut, slot);
  }
  CHILD_EXTENSION* audio() {
    return driver().children().find_if(
        [](const CHILD_EXTENSION& c) { return c.type == kChildTypeAudio; });
  }
  bool device_object_alive(PDEVICE_OBJECT device) {
    for (PDEVICE_OBJECT d = driver().driver_object()->DeviceObject; d; d = d->NextDevice)
      if (d == device) return true;
    return false;
  }
  std::optional<kern::DeviceNodeInfo> node_of(PDEVICE_OBJECT pdo) { return pnp().node(pdo); }

  // Any request to a device object, from this thread: status preset to `preset`, Information to
  // `information`; `setup` fills the stack location. Returns the final status.
  NTSTATUS send(PDEVICE_OBJECT device, UCHAR major, UCHAR minor,
                const std::function<void(PIO_STACK_LOCATION)>& setup = {},
                ULONG_PTR* information = nullptr, NTSTATUS preset = STATUS_NOT_SUPPORTED) {
    // The request goes to the top of the device's stack, and the reference taken here is released
    // at the end.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    irp->IoStatus.Status = preset;
    irp->IoStatus.Information = information ? *information : 0;
    // KernelMode, so the request is handled as one from the kernel, not a user buffer.
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    // The parameters are zeroed, so any field `setup` leaves alone reaches the driver as 0.
    std::memset(&stack->Parameters, 0, sizeof(stack->Parameters));
    stack->MajorFunction = major;
    stack->MinorFunction = minor;
    if (setup) setup(stack);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The routine runs on success, error and cancel alike. It returns
    // STATUS_MORE_PROCESSING_REQUIRED, so the IRP stays with this function to be read and freed.
    IoSetCompletionRoutine(irp, on_done, &done, TRUE, TRUE, TRUE);
    // The routine signals the event only when the request completes. A request that did not pend
    // has already completed by this point, so there is nothing to wait for.
    if (IoCallDriver(top, irp) == STATUS_PENDING)
      KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    const NTSTATUS status = irp->IoStatus.Status;
    if (information) *information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
  }
  NTSTATUS send_pnp(PDEVICE_OBJECT device, UCHAR minor,
                    const std::function<void(PIO_STACK_LOCATION)>& setup = {},
                    ULONG_PTR* information = nullptr) {
    return send(device, IRP_MJ_PNP, minor, setup, information);
  }

  sim::Machine machine;
  ChildServices services;
  StubLog stub_log;

 private:
  static NTSTATUS on_done(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
};

}  // namespace orvane::testing
