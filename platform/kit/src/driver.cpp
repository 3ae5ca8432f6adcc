// The driver base and its entry glue (see kit/Driver.h).
#include "kit/Driver.h"

#include "kit/Device.h"
#include "kit_private.h"

namespace kit {

namespace {

// Only these majors get the dispatch trampoline; all other MajorFunction slots keep what the I/O
// manager put there.
constexpr UCHAR kDispatchedMajors[] = {
    IRP_MJ_CREATE,  IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_INTERNAL_DEVICE_CONTROL,
    IRP_MJ_CLEANUP, IRP_MJ_PNP,   IRP_MJ_POWER,          IRP_MJ_SYSTEM_CONTROL,
};

}  // namespace

// The instance is owned from here on: it is deleted on every failure, including a failed copy of
// the registry path.
NTSTATUS Driver::start(Driver* instance, PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  NTSTATUS status = instance->registry_path_.assign(*registry_path);
  if (!NT_SUCCESS(status)) {
    delete instance;
    return status;
  }
  instance->driver_ = driver;
  // The emulated I/O manager leaves DriverSection (the loader's image record on the original
  // platform) unused; the kit keeps its instance there.
  driver->DriverSection = instance;
  for (UCHAR major : kDispatchedMajors) driver->MajorFunction[major] = &Driver::dispatch_trampoline;
  driver->DriverUnload = &Driver::unload_trampoline;
  driver->DriverExtension->AddDevice = &Driver::add_device_trampoline;

  // DriverEntry runs after the trampolines are installed, so devices it creates already receive
  // requests; on failure DriverUnload is cleared, so from() no longer returns the deleted
  // instance.
  status = instance->DriverEntry(registry_path);
  if (!NT_SUCCESS(status)) {
    driver->DriverSection = nullptr;
    driver->DriverUnload = nullptr;
    driver->DriverExtension->AddDevice = nullptr;
    delete instance;
  }
  return status;
}

Driver* Driver::from(PDRIVER_OBJECT driver) {
  // The unload trampoline marks driver objects whose DriverSection holds a kit::Driver.
  if (driver == nullptr || driver->DriverUnload != &Driver::unload_trampoline) return nullptr;
  return static_cast<Driver*>(driver->DriverSection);
}

NTSTATUS Driver::AddDevice(PDEVICE_OBJECT) {
  return STATUS_INVALID_DEVICE_REQUEST;
}

// The default filter sends each IRP straight on to its device.
NTSTATUS Driver::DispatchFilter(PDEVICE_OBJECT device, PIRP irp) {
  return dispatch_to_device(device, irp);
}

NTSTATUS Driver::dispatch_to_device(PDEVICE_OBJECT device, PIRP irp) {
  Device* target = Device::from(device);
  // A device object not created by the kit, or not finished yet, gets its IRP completed as
  // invalid.
  if (target == nullptr) return Device::complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  return target->dispatch(irp);
}

NTSTATUS Driver::dispatch_trampoline(PDEVICE_OBJECT device, PIRP irp) {
  Driver* self = from(device->DriverObject);
  if (self == nullptr) verifier_stop("kit dispatch for a driver object without a kit::Driver");
  // An enabled filter sees every dispatched IRP before its device does.
  if (self->dispatch_filter_enabled()) return self->DispatchFilter(device, irp);
  return dispatch_to_device(device, irp);
}

NTSTATUS Driver::add_device_trampoline(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  Driver* self = from(driver);
  if (self == nullptr) verifier_stop("kit AddDevice for a driver object without a kit::Driver");
  return self->AddDevice(pdo);
}

void Driver::unload_trampoline(PDRIVER_OBJECT driver) {
  Driver* self = from(driver);
  if (self == nullptr) verifier_stop("kit Unload for a driver object without a kit::Driver");
  // Unload runs while the instance is still whole; DriverSection is cleared before the delete.
  self->Unload();
  driver->DriverSection = nullptr;
  delete self;
}

}  // namespace kit
