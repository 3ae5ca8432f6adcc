/*
 * A minimal PnP function driver for the emulated kernel that attaches above each device PDO
 * matching the hardware ID that install registers, so tests can send IRBs through a real device
 * stack. install loads it and waits for PnP to settle; attached then finds every TestFdo it
 * created, and send_irb wraps an IRB in an internal IOCTL to the lower device and waits for the
 * result. Start, bus reset, surprise removal and removal are recorded in the TestFdo for tests to
 * inspect. Other PnP and power IRPs are passed down.
 */
#include "test_function_driver.h"

#include <cstring>
#include <new>

#include "kernel/emu/Dispatcher.h"
#include "kernel/emu/Kernel.h"
#include "kernel/emu/Pnp.h"
#include "kernel/pnp.h"

namespace testfn {

namespace {

TestFdo& fdo_of(PDEVICE_OBJECT device) {
  return *static_cast<TestFdo*>(device->DeviceExtension);
}

// Returning STATUS_MORE_PROCESSING_REQUIRED halts completion here, so forward_and_wait still owns
// the IRP and can complete it itself.
NTSTATUS signal_done(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// The completion routine is set for success, error and cancel, so a pended IRP always signals the
// event that the wait needs.
NTSTATUS forward_and_wait(TestFdo& fdo, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, signal_done, &done, TRUE, TRUE, TRUE);
  if (IoCallDriver(fdo.lower, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

NTSTATUS pass_down(TestFdo& fdo, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(fdo.lower, irp);
}

NTSTATUS dispatch_pnp(PDEVICE_OBJECT device, PIRP irp) {
  TestFdo& fdo = fdo_of(device);
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      // The lower driver must finish starting before this device counts as started; `started`
      // records whether that worked.
      const NTSTATUS status = forward_and_wait(fdo, irp);
      fdo.started = NT_SUCCESS(status);
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return status;
    }
    case IRP_MN_BUS_RESET:
      // Records the IRQL and the delivering thread so tests can check how bus resets are reported.
      fdo.bus_reset_irql = KeGetCurrentIrql();
      fdo.bus_reset_on_pnp_thread = kern::current_thread()->name == "pnp";
      ++fdo.bus_resets;
      irp->IoStatus.Status = STATUS_SUCCESS;
      return pass_down(fdo, irp);
    case IRP_MN_SURPRISE_REMOVAL:
      fdo.surprise_removed = true;
      irp->IoStatus.Status = STATUS_SUCCESS;
      return pass_down(fdo, irp);
    case IRP_MN_REMOVE_DEVICE: {
      fdo.removed = true;
      fdo.started = false;
      irp->IoStatus.Status = STATUS_SUCCESS;
      PDEVICE_OBJECT lower = fdo.lower;
      // The IRP is passed down before this driver detaches and deletes its object. The extension
      // holding fdo goes away with IoDeleteDevice, so the saved lower is used for the detach.
      const NTSTATUS status = pass_down(fdo, irp);
      IoDetachDevice(lower);
      IoDeleteDevice(device);
      return status;
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
      // These minors are accepted by setting success before passing them down. Other minors go
      // down with their status untouched.
      irp->IoStatus.Status = STATUS_SUCCESS;
      return pass_down(fdo, irp);
    default:
      return pass_down(fdo, irp);
  }
}

NTSTATUS dispatch_power(PDEVICE_OBJECT device, PIRP irp) {
  // Lets the next power IRP start before this one is passed down.
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(fdo_of(device).lower, irp);
}

NTSTATUS dispatch_open_close(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

NTSTATUS add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  if (pdo == nullptr) return STATUS_UNSUCCESSFUL;
  PDEVICE_OBJECT device = nullptr;
  const NTSTATUS status =
      IoCreateDevice(driver, sizeof(TestFdo), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  // The extension from IoCreateDevice is raw memory, so placement new constructs the TestFdo there
  // to initialise its members.
  TestFdo& fdo = *new (device->DeviceExtension) TestFdo;
  fdo.self = device;
  fdo.pdo = pdo;
  fdo.lower = IoAttachDeviceToDeviceStack(device, pdo);
  // I/O is held off a device until DO_DEVICE_INITIALIZING is cleared.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

void unload(PDRIVER_OBJECT) {}

}  // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_CREATE] = dispatch_open_close;
  driver->MajorFunction[IRP_MJ_CLEANUP] = dispatch_open_close;
  driver->MajorFunction[IRP_MJ_CLOSE] = dispatch_open_close;
  driver->MajorFunction[IRP_MJ_PNP] = dispatch_pnp;
  driver->MajorFunction[IRP_MJ_POWER] = dispatch_power;
  driver->DriverExtension->AddDevice = add_device;
  driver->DriverUnload = unload;
  return STATUS_SUCCESS;
}

void install(kern::Kernel& kernel) {
  kernel.pnp().install_driver(kService, DriverEntry, {u"1394\\Orvane&Kova"});
  // Returns only once PnP is idle, so attached() already sees every device added.
  kernel.pnp().wait_idle();
}

std::vector<TestFdo*> attached(kern::Kernel& kernel) {
  std::vector<TestFdo*> out;
  for (const kern::DeviceNodeInfo& node : kernel.pnp().nodes()) {
    if (node.driver != kService || node.pdo == nullptr) continue;
    PDEVICE_OBJECT top = IoGetAttachedDevice(node.pdo);
    // The device is ours only when something sits above the PDO and that top object's driver uses
    // add_device.
    if (top != node.pdo && top->DriverObject->DriverExtension->AddDevice == add_device)
      out.push_back(&fdo_of(top));
  }
  return out;
}

NTSTATUS send_irb(TestFdo& fdo, IRB& irb) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  // TRUE builds an IRP_MJ_INTERNAL_DEVICE_CONTROL. On completion the I/O manager fills iosb, sets
  // `done` and frees the IRP.
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_1394_CLASS, fdo.lower, nullptr, 0, nullptr, 0,
                                           TRUE, &done, &iosb);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The bus driver reads the IRB from Argument1 of its stack location. The IRB is the caller's,
  // and it stays alive until the wait below ends.
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &irb;
  if (IoCallDriver(fdo.lower, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return iosb.Status;
}

}  // namespace testfn

namespace testfn {

// Opens the PDO by its object name with a kernel handle. Returns nullptr when the name does not
// fit in 64 WCHARs or the open fails.
HANDLE open_stack(PDEVICE_OBJECT pdo) {
  WCHAR name[64] = {};
  ULONG length = 0;
  if (!NT_SUCCESS(IoGetDeviceProperty(pdo, DevicePropertyPhysicalDeviceObjectName, sizeof name,
                                      name, &length)))
    return nullptr;
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, name);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK iosb{};
  HANDLE handle = nullptr;
  const NTSTATUS status = ZwCreateFile(&handle, GENERIC_READ, &attributes, &iosb, nullptr, 0, 0,
                                       FILE_OPEN, 0, nullptr, 0);
  return NT_SUCCESS(status) ? handle : nullptr;
}

}  // namespace testfn
