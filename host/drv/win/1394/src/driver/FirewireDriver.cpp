/*
 * Implements the driver object. DriverEntry creates the lifetime mutex and reads BreakOnEntry from
 * the Parameters key. AddDevice creates the control device on first use, then one FirewireDevice
 * per PDO, numbered by instances_. DispatchFilter sends requests for child PDOs to the child
 * handlers and all others to the device's own dispatch. The control device is destroyed under the
 * lifetime mutex, from REMOVE or from a posted work item counted in pending_work_ that Unload
 * waits for. It goes only when nothing is left: no devices, opens, live devices, children or
 * outstanding work, checked again after a wait.
 */
#include "FirewireDriver.h"

#include "ControlDevice.h"
#include "FirewireDevice.h"
#include "Settings.h"
#include "WorkItem.h"
#include "kit/RegistryKey.h"
#include "kova/interface.h"

namespace orvane {

namespace {

bool idle(const SystemObject& s, LONG live_devices) {
  // Idle needs no registered devices, no open control handles and no live function devices.
  return s.device_count == 0 && s.open_count == 0 && live_devices == 0;
}

bool work_outstanding(const SystemObject& s) {
  // Any nonzero counter means queued or running work still uses the system object.
  return shared_load(s.reconfigure_pending) != 0 ||
         shared_load(s.notification_work_outstanding) != 0 ||
         shared_load(s.register_requests) != 0 || shared_load(s.teardowns_outstanding) != 0;
}

}  // namespace

FirewireDriver::~FirewireDriver() {
  delete lifetime_;
}

NTSTATUS FirewireDriver::DriverEntry(PUNICODE_STRING registry_path) {
  lifetime_ = kit::Mutex::create(kLevelLifetime);
  if (lifetime_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  kit::RegistryKey parameters;
  kit::UnicodeString path;
  path.assign(kit::UnicodeView(*registry_path));
  // The key read is the service's registry path followed by \Parameters.
  path.append("\\Parameters");
  if (NT_SUCCESS(parameters.open(path, KEY_READ))) {
    ULONG value = 0;
    // A missing key or value leaves break_on_entry_ at its default.
    if (NT_SUCCESS(parameters.read_dword(u"BreakOnEntry", &value))) break_on_entry_ = value;
  }
  enable_dispatch_filter();
  return STATUS_SUCCESS;
}

void FirewireDriver::Unload() {
  while (shared_load(pending_work_) != 0) delay(kOneMillisecond);
  if (control_ != nullptr) {
    control_->destroy();
    control_ = nullptr;
  }
}

NTSTATUS FirewireDriver::control_create() {
  ControlDevice* control = nullptr;
  kit::DeviceOptions options;
  options.name = u"OrvaneFirewire";
  options.link = u"OrvaneFirewire";
  options.type = FILE_DEVICE_UNKNOWN;
  options.flags = DO_BUFFERED_IO;
  NTSTATUS status = kit::Device::create(driver_object(), options, &control, *this);
  if (!NT_SUCCESS(status)) return status;
  status = control->initialize();
  // A failed initialize destroys the device, and control_ stays null, so the next AddDevice tries
  // again.
  if (!NT_SUCCESS(status)) {
    control->destroy();
    return status;
  }
  control_ = control;
  return STATUS_SUCCESS;
}

NTSTATUS FirewireDriver::AddDevice(PDEVICE_OBJECT pdo) {
  kit::MutexGuard guard(*lifetime_);
  // The control device is created under the lifetime mutex, so two AddDevice calls cannot both
  // create it.
  if (control_ == nullptr) {
    const NTSTATUS status = control_create();
    if (!NT_SUCCESS(status)) return status;
  }
  // The control device is created before this check, so it stays even when the PDO is null.
  if (pdo == nullptr) return STATUS_UNSUCCESSFUL;

  kit::UnicodeString name =
      kit::UnicodeString::format("%s%u", kova::kDeviceObjectPrefix, unsigned(instances_));
  if (!NT_SUCCESS(name.status())) return name.status();
  kit::DeviceOptions options;
  options.name = name;
  options.type = FILE_DEVICE_UNKNOWN;
  options.flags = DO_BUFFERED_IO | DO_POWER_PAGABLE;
  FirewireDevice* device = nullptr;
  NTSTATUS status =
      kit::Device::create(driver_object(), options, &device, *this, *control_, instances_);
  // Any creation failure is reported as STATUS_INSUFFICIENT_RESOURCES.
  if (!NT_SUCCESS(status)) return STATUS_INSUFFICIENT_RESOURCES;
  status = device->construct(pdo);
  if (!NT_SUCCESS(status)) {
    device->destroy();
    return status;
  }
  // The number advances only on success: with instances_ at 2, the device name ends in 2 and so
  // does its interface reference string, and a failed add reuses 2.
  ++instances_;
  InterlockedIncrement(&live_devices_);
  device->report_power_state(PowerDeviceD0);
  return status;
}

NTSTATUS FirewireDriver::DispatchFilter(PDEVICE_OBJECT device, PIRP irp) {
  if (device == nullptr) {
    // A request with no device is completed here as STATUS_UNSUCCESSFUL.
    irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_UNSUCCESSFUL;
  }
  // Decide under the list's lock, dispatch after letting go of it: a child's own handlers take
  // the list lock and mutexes.
  const bool child =
      children_.find_if([device](const CHILD_EXTENSION& c) { return c.pdo == device; }) != nullptr;
  if (child) return services_->child_dispatch(*this, device, irp);
  return dispatch_to_device(device, irp);
}

// ---- control device lifetime -------------------------------------------------------------------

// A child's class driver may use bus_context (the system object) until the child is gone.
void FirewireDriver::control_destroy_if_idle() {
  if (control_ == nullptr) return;
  SystemObject& s = control_->sys();
  if (!idle(s, shared_load(live_devices_)) || !children_.empty()) return;
  while (work_outstanding(s)) delay(2 * kOneSecond);
  delay(2 * kOneSecond);
  if (!idle(s, shared_load(live_devices_)) || !children_.empty() || work_outstanding(s)) return;
  // control_ is cleared before destroy, so no later caller reaches the object being torn down.
  ControlDevice* control = control_;
  control_ = nullptr;
  control->destroy();
}

void FirewireDriver::control_destroy_work(WorkItem* block, PVOID context) {
  auto* driver = static_cast<FirewireDriver*>(context);
  {
    kit::MutexGuard guard(*driver->lifetime_);
    driver->control_destroy_if_idle();
  }
  work_item_free(block);
  // Decremented last, after the block is freed, so Unload cannot go on while this item is still
  // running.
  InterlockedDecrement(&driver->pending_work_);
}

void FirewireDriver::control_destroy_later() {
  InterlockedIncrement(&pending_work_);
  // If the post fails, the count is undone and no destruction is attempted now.
  if (!work_item_post(control_destroy_work, this)) InterlockedDecrement(&pending_work_);
}

}  // namespace orvane
