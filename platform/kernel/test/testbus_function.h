// A test function driver ("TestFunc") for the children of the test bus: one FDO per child, an
// interface of class kWidgetInterface (reference string "ctl") enabled while started, and every
// PnP event and open/close in the Bench's log as "<serial> <event>".
#pragma once

#include "testbus.h"

namespace testbus {

// Built in the FDO's extension by function_add_device and destroyed at REMOVE. link is filled at
// the first successful START and freed at REMOVE. link_enabled records the current interface
// state.
struct FunctionDevice {
  Bench* bench;
  PDEVICE_OBJECT self;
  PDEVICE_OBJECT lower;
  PDEVICE_OBJECT pdo;
  std::string serial;
  UNICODE_STRING link;
  bool link_enabled;
};

inline FunctionDevice& function_device(PDEVICE_OBJECT device) {
  return *static_cast<FunctionDevice*>(device->DeviceExtension);
}

inline void set_interface(FunctionDevice& fd, bool enable) {
  // Does nothing when no interface was registered or the state would not change, so
  // SURPRISE_REMOVAL followed by REMOVE disables it once.
  if (fd.link.Buffer == nullptr || fd.link_enabled == enable) return;
  IoSetDeviceInterfaceState(&fd.link, enable);
  fd.link_enabled = enable;
}

inline NTSTATUS function_start(FunctionDevice& fd, PIRP irp) {
  // START goes down first and is completed here afterwards. A serial in fail_start turns a lower
  // success into STATUS_UNSUCCESSFUL.
  NTSTATUS status = forward_and_wait(fd.lower, irp);
  if (NT_SUCCESS(status) && fd.bench->wants(fd.bench->fail_start, fd.serial))
    status = STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(status)) {
    UNICODE_STRING reference = RTL_CONSTANT_STRING(u"ctl");
    // The interface is registered only once; later starts reuse link and just enable it again.
    if (fd.link.Buffer == nullptr)
      status = IoRegisterDeviceInterface(fd.pdo, &kWidgetInterface, &reference, &fd.link);
    if (NT_SUCCESS(status)) set_interface(fd, true);
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    // The D0 state is reported whenever the lower start succeeded and the start was not made to
    // fail.
    PoSetPowerState(fd.self, DevicePowerState, d0);
  }
  fd.bench->record(fd.serial + (NT_SUCCESS(status) ? " START" : " START failed"));
  return complete(irp, status);
}

inline NTSTATUS function_pnp(PDEVICE_OBJECT device, PIRP irp) {
  FunctionDevice& fd = function_device(device);
  const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  switch (minor) {
    case IRP_MN_START_DEVICE:
      return function_start(fd, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
      // A veto completes with failure here, so the PDO below never sees this QUERY_REMOVE.
      if (fd.bench->wants(fd.bench->veto_query_remove, fd.serial)) {
        fd.bench->record(fd.serial + " QUERY_REMOVE vetoed");
        return complete(irp, STATUS_UNSUCCESSFUL);  // not passed down
      }
      break;
    case IRP_MN_SURPRISE_REMOVAL:
      // Disables the interface, then the IRP continues to the shared logging and pass-down below.
      set_interface(fd, false);
      break;
    case IRP_MN_REMOVE_DEVICE: {
      // The interface is disabled and link freed before the IRP goes down. Detaching and deleting
      // come only after pass_down, which still needs fd.lower.
      fd.bench->record(fd.serial + " REMOVE");
      set_interface(fd, false);
      RtlFreeUnicodeString(&fd.link);
      irp->IoStatus.Status = STATUS_SUCCESS;
      const NTSTATUS status = pass_down(fd.lower, irp);
      IoDetachDevice(fd.lower);
      fd.~FunctionDevice();
      IoDeleteDevice(device);
      return status;
    }
    default:
      break;
  }
  // A matching minor returns success without completing or passing the IRP, leaving it
  // outstanding. Minor 0 is excluded so that zero means off.
  if (minor != 0 && minor == fd.bench->forget_minor) return STATUS_SUCCESS;  // a driver bug
  if (const char* name = minor_name(minor)) fd.bench->record(fd.serial + " " + name);
  // These minors are marked successful before going down; others keep their status.
  if (minor == IRP_MN_QUERY_REMOVE_DEVICE || minor == IRP_MN_CANCEL_REMOVE_DEVICE ||
      minor == IRP_MN_SURPRISE_REMOVAL)
    irp->IoStatus.Status = STATUS_SUCCESS;
  return pass_down(fd.lower, irp);
}

inline NTSTATUS function_file(PDEVICE_OBJECT device, PIRP irp) {
  FunctionDevice& fd = function_device(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MajorFunction) {
    case IRP_MJ_CREATE: {
      // Logs the opened name relative to the device. A null Buffer is replaced by an empty
      // literal, so a name with Length 0 still gives an empty view.
      const UNICODE_STRING& name = stack->FileObject->FileName;
      fd.bench->record(fd.serial + " CREATE " +
                       narrow(std::u16string_view(name.Buffer ? name.Buffer : u"",
                                                  name.Length / sizeof(WCHAR))));
      break;
    }
    case IRP_MJ_CLEANUP:
      fd.bench->record(fd.serial + " CLEANUP");
      break;
    case IRP_MJ_CLOSE:
      fd.bench->record(fd.serial + " CLOSE");
      break;
    default:
      break;
  }
  // Create, cleanup and close all complete with success and no Information.
  irp->IoStatus.Information = 0;
  return complete(irp, STATUS_SUCCESS);
}

inline NTSTATUS function_power(PDEVICE_OBJECT device, PIRP irp) {
  // Each power IRP starts the next one and goes down unchanged through PoCallDriver.
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(function_device(device).lower, irp);
}

inline NTSTATUS function_add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  auto* bench = static_cast<Bench*>(driver->DriverSection);
  // A null PDO is logged and refused.
  if (pdo == nullptr) {
    bench->record("TestFunc AddDevice(null)");
    return STATUS_UNSUCCESSFUL;  // nothing to build without a device
  }
  // The bus reports each child's serial as its location.
  WCHAR location[64];
  ULONG length = 0;
  // The location property carries the child's serial, read into a 64-unit buffer.
  NTSTATUS status = IoGetDeviceProperty(pdo, DevicePropertyLocationInformation, sizeof location,
                                        location, &length);
  if (!NT_SUCCESS(status)) return status;
  PDEVICE_OBJECT fdo = nullptr;
  status =
      IoCreateDevice(driver, sizeof(FunctionDevice), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  FunctionDevice& fd = *new (fdo->DeviceExtension) FunctionDevice{};
  fd.bench = bench;
  fd.self = fdo;
  fd.pdo = pdo;
  // narrow converts the location from the array up to its first zero unit.
  fd.serial = narrow(location);
  fd.lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  bench->record(fd.serial + " AddDevice");
  return STATUS_SUCCESS;
}

inline void function_unload(PDRIVER_OBJECT driver) {
  static_cast<Bench*>(driver->DriverSection)->record("TestFunc Unload");
}

inline NTSTATUS function_driver_entry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  // Loading fails when no Bench is reachable from the service key.
  Bench* bench = bench_of(registry_path);
  if (bench == nullptr) return STATUS_UNSUCCESSFUL;
  driver->DriverSection = bench;  // the I/O manager leaves it unused
  {
    // Updated under the lock because the test reads these fields.
    std::lock_guard guard(bench->lock);
    ++bench->function_entries;
    bench->function_registry_path.assign(registry_path->Buffer,
                                         registry_path->Length / sizeof(WCHAR));
  }
  driver->DriverExtension->AddDevice = function_add_device;
  driver->DriverUnload = function_unload;
  driver->MajorFunction[IRP_MJ_PNP] = function_pnp;
  driver->MajorFunction[IRP_MJ_POWER] = function_power;
  // Create, cleanup and close share one handler, which switches on MajorFunction.
  driver->MajorFunction[IRP_MJ_CREATE] = function_file;
  driver->MajorFunction[IRP_MJ_CLEANUP] = function_file;
  driver->MajorFunction[IRP_MJ_CLOSE] = function_file;
  bench->record("TestFunc DriverEntry");
  return STATUS_SUCCESS;
}

}  // namespace testbus
