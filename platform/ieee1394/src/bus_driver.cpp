// The emulated 1394 bus driver: entry point, AddDevice and the dispatch routines that route each
// major code to the bus FDO or to a device PDO.
#include "bus_private.h"
#include "ieee1394/emu/BusDriver.h"
#include "kernel/emu/Kernel.h"
#include "kernel/emu/Pnp.h"
#include "kernel/pnp.h"

namespace ieee1394 {

namespace {

// Any device that is not the bus FDO is treated as a device PDO and handed to the PDO's PnP
// handler; power IRPs below are split the same way.
NTSTATUS dispatch_pnp(PDEVICE_OBJECT device, PIRP irp) {
  if (BusFdo* fdo = as_bus_fdo(device)) return fdo_pnp(*fdo, irp);
  return pdo_pnp(*as_device_pdo(device), irp);
}

NTSTATUS dispatch_power(PDEVICE_OBJECT device, PIRP irp) {
  if (BusFdo* fdo = as_bus_fdo(device)) return fdo_power(*fdo, irp);
  return pdo_power(*as_device_pdo(device), irp);
}

// WMI: nothing of ours; the FDO passes it on, a PDO leaves it as it came.
NTSTATUS dispatch_system_control(PDEVICE_OBJECT device, PIRP irp) {
  if (BusFdo* fdo = as_bus_fdo(device)) return fdo_pass_down(*fdo, irp);
  const NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS dispatch_internal_device_control(PDEVICE_OBJECT device, PIRP irp) {
  // Request blocks are taken only on device PDOs; sent to the bus FDO, the IRP is completed as
  // invalid rather than passed down the stack.
  if (DevicePdo* pdo = as_device_pdo(device)) return pdo_internal_device_control(*pdo, irp);
  return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

// Nobody opens the bus or its nodes directly.
NTSTATUS dispatch_refused(PDEVICE_OBJECT, PIRP irp) {
  return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  kern::Kernel& kernel = kern::current_kernel();
  Controller* controller = controller_for(kernel);
  // Without a registered controller the FDO would have nothing to drive, so AddDevice fails just
  // as the entry point does.
  if (pdo == nullptr || controller == nullptr) return STATUS_NO_SUCH_DEVICE;
  // One host controller per machine, so one bus FDO.
  PDEVICE_OBJECT existing = referenced_bus_fdo(kernel);
  // The lookup hands back a referenced object, so that reference is dropped before a second FDO is
  // refused.
  if (existing != nullptr) {
    ObDereferenceObject(existing);
    return STATUS_DEVICE_BUSY;
  }
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status =
      IoCreateDevice(driver, sizeof(BusFdo), nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  // The extension is raw memory from IoCreateDevice, so BusFdo is built in place; a failure after
  // this point must run its destructor before IoDeleteDevice.
  auto* fdo = new (device->DeviceExtension) BusFdo(controller);
  fdo->self = device;
  fdo->pdo = pdo;
  fdo->kernel = &kernel;
  KeInitializeSpinLock(&fdo->lock);
  InitializeListHead(&fdo->children);
  KeInitializeMutex(&fdo->scan_mutex, 0);
  KeInitializeEvent(&fdo->work_idle, NotificationEvent, TRUE);
  initialize_address_ranges(*fdo);
  initialize_isoch(*fdo);
  initialize_deferred_requests(*fdo);
  // Attaching comes after every lock, list and DPC is initialized, so the FDO is complete once it
  // sits in the stack.
  fdo->lower = IoAttachDeviceToDeviceStack(device, pdo);
  if (fdo->lower == nullptr) {
    fdo->~BusFdo();
    IoDeleteDevice(device);
    return STATUS_NO_SUCH_DEVICE;
  }
  device->Flags |= DO_POWER_PAGABLE;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  // Published last, after DO_DEVICE_INITIALIZING is cleared, so referenced_bus_fdo never finds a
  // half-built FDO.
  set_bus_fdo(kernel, fdo);
  return STATUS_SUCCESS;
}

// Nothing to free here: the FDO and everything it runs are torn down at REMOVE.
void unload(PDRIVER_OBJECT) {}

}  // namespace

NTSTATUS BusDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  if (controller_for(kern::current_kernel()) == nullptr) return STATUS_NO_SUCH_DEVICE;
  driver->MajorFunction[IRP_MJ_CREATE] = dispatch_refused;
  driver->MajorFunction[IRP_MJ_CLOSE] = dispatch_refused;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch_refused;
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = dispatch_internal_device_control;
  driver->MajorFunction[IRP_MJ_PNP] = dispatch_pnp;
  driver->MajorFunction[IRP_MJ_POWER] = dispatch_power;
  driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = dispatch_system_control;
  driver->DriverExtension->AddDevice = add_device;
  driver->DriverUnload = unload;
  return STATUS_SUCCESS;
}

PDEVICE_OBJECT install_bus_driver(kern::Kernel& kernel) {
  kern::PnpManager& pnp = kernel.pnp();
  // On failure to install, null is returned; otherwise the root device with kBusDeviceId is added
  // and its PDO returned.
  if (!NT_SUCCESS(pnp.install_driver(kBusServiceName, BusDriverEntry, {kBusDeviceId})))
    return nullptr;
  return pnp.add_root_device(kBusDeviceId, {kBusDeviceId}, {}, u"IEEE 1394 host controller");
}

void wait_for_reset_work(kern::Kernel& kernel) {
  // The reference keeps the device object alive across the wait and is released only once the bus
  // work is idle.
  PDEVICE_OBJECT device = referenced_bus_fdo(kernel);
  if (device == nullptr) return;
  wait_for_bus_work(*as_bus_fdo(device));
  ObDereferenceObject(device);
}

}  // namespace ieee1394
