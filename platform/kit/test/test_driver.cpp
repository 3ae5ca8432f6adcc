// The kit driver of the test stack.
#include <string>

#include "kit/Delay.h"
#include "kit/RegistryKey.h"
#include "test_stack.h"

namespace kit_test {

// Destruction logs which state the device ended in. A null pdo() gives "never attached". Otherwise
// the entry says whether the PDO still has a device attached above it, so a test can tell whether
// the detach happened before the device was freed.
TestDevice::~TestDevice() {
  if (pdo() == nullptr)
    scenario_->log.add("fdo:destroyed (never attached)");
  else
    scenario_->log.add(pdo()->AttachedDevice != nullptr ? "fdo:destroyed (attached)"
                                                        : "fdo:destroyed (detached)");
}

NTSTATUS TestDevice::DeviceControl(PIRP irp) {
  switch (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode) {
    case kIoctlPing:
      return complete(irp, STATUS_SUCCESS, kPingAnswer);
    // The test waits for ioctl_entered to know the request is inside the driver, and sets
    // ioctl_gate to let it go. The log entry is written only after release, so a test can order it
    // against PnP events that arrive while it is held.
    case kIoctlHold:
      scenario_->ioctl_entered.set();
      scenario_->ioctl_gate.wait();
      scenario_->log.add("fdo:held request done");
      return complete(irp, STATUS_SUCCESS, 0);
    default:
      // Any other code fails with STATUS_INVALID_DEVICE_REQUEST and zero information.
      return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

NTSTATUS TestDevice::OnStartDevice(PIRP) {
  scenario_->log.add("fdo:start");
  // The scenario supplies the result, so a test can make START fail at the kit device.
  return scenario_->fdo_start_status;
}

NTSTATUS TestDevice::OnStopDevice(PIRP) {
  scenario_->log.add("fdo:stop");
  return STATUS_SUCCESS;
}

NTSTATUS TestDevice::OnQueryStopDevice(PIRP) {
  scenario_->log.add("fdo:query-stop");
  return STATUS_SUCCESS;
}

NTSTATUS TestDevice::OnCancelStopDevice(PIRP) {
  scenario_->log.add("fdo:cancel-stop");
  return STATUS_SUCCESS;
}

NTSTATUS TestDevice::OnQueryRemoveDevice(PIRP) {
  scenario_->log.add("fdo:query-remove");
  // Scenario-supplied, so a test can veto the removal and expect a cancel-remove to follow.
  return scenario_->fdo_query_remove_status;
}

NTSTATUS TestDevice::OnCancelRemoveDevice(PIRP) {
  scenario_->log.add("fdo:cancel-remove");
  return STATUS_SUCCESS;
}

NTSTATUS TestDevice::OnSurpriseRemoval(PIRP) {
  scenario_->log.add("fdo:surprise-removal");
  return STATUS_SUCCESS;
}

void TestDevice::OnRemoveDevice(PIRP) {
  scenario_->log.add("fdo:remove");
  // As the FireWire driver does around its mutex waits: let go of the lock, wait, take it again.
  remove_lock().release();
  kit::delay(kit::kMillisecond);
  scenario_->remove_lock_retake = remove_lock().acquire();
}

NTSTATUS TestDevice::OnQueryDeviceRelations(PIRP irp) {
  scenario_->log.add("fdo:relations");
  // With no relations set, the request is not supported. Otherwise the scenario's pointer itself
  // goes out in IoStatus.Information.
  if (scenario_->fdo_relations == nullptr) return STATUS_NOT_SUPPORTED;
  irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(scenario_->fdo_relations);
  return STATUS_SUCCESS;
}

NTSTATUS TestDevice::OnPnpOther(UCHAR minor, PIRP irp) {
  // Minors without a name are logged in hex, for example "fdo:0x1a". The base class still handles
  // the request.
  scenario_->log.add("fdo:" + pnp_name(minor));
  return PnpDevice::OnPnpOther(minor, irp);
}

NTSTATUS TestDriver::DriverEntry(PUNICODE_STRING) {
  kit::UnicodeString parameters;
  // The key path is "<service key>\Parameters", taken from registry_path() rather than the
  // argument. A failure to build it fails the load.
  NTSTATUS status = parameters.assign(registry_path());
  if (NT_SUCCESS(status)) status = parameters.append(u"\\Parameters");
  if (!NT_SUCCESS(status)) return status;
  kit::RegistryKey key;
  ULONG entry_status = 0;
  // A stored EntryStatus becomes the load's result. A missing key or value lets the entry succeed.
  if (NT_SUCCESS(key.open(parameters, KEY_READ)) &&
      NT_SUCCESS(key.read_dword(u"EntryStatus", &entry_status)))
    return NTSTATUS(entry_status);
  return STATUS_SUCCESS;
}

NTSTATUS TestDriver::AddDevice(PDEVICE_OBJECT pdo) {
  Scenario* scenario = scenario_of_pdo(pdo);
  // The name uses the count of devices already added, so the first is "KitTest0". The count rises
  // only after a successful attach, so a failed attempt's number is used again.
  const kit::UnicodeString name = kit::UnicodeString::format("KitTest%u", unsigned(devices_added_));
  if (!NT_SUCCESS(name.status())) return name.status();
  TestDevice* device = nullptr;
  NTSTATUS status = kit::Device::create(driver_object(), {.name = name, .flags = DO_BUFFERED_IO},
                                        &device, scenario);
  if (!NT_SUCCESS(status)) return status;
  status = device->attach(pdo);
  // If the attach fails, the new device is destroyed so that no unattached device is left behind.
  if (!NT_SUCCESS(status)) {
    device->destroy();
    return status;
  }
  ++devices_added_;
  // The device reports D0 before "fdo:added" is logged.
  device->report_power_state(PowerDeviceD0);
  scenario->log.add("fdo:added");
  return STATUS_SUCCESS;
}

NTSTATUS TestDriver::DispatchFilter(PDEVICE_OBJECT device, PIRP irp) {
  // The major function of each request is recorded, in arrival order, before the request goes to
  // the device.
  filtered.push_back(IoGetCurrentIrpStackLocation(irp)->MajorFunction);
  return dispatch_to_device(device, irp);
}

}  // namespace kit_test
