// A class driver for the audio child that does nothing but let its stack be opened: a handle on
// it keeps the child from going when the driver drops it.
#pragma once

#include <string>

#include "kernel/emu/Io.h"
#include "kernel/emu/Kernel.h"
#include "kernel/emu/Pnp.h"
#include "kernel/wdm.h"

namespace orvane::testing {

namespace audio_class_stub {

struct StubDevice {
  PDEVICE_OBJECT lower;
};

inline NTSTATUS stub_pnp(PDEVICE_OBJECT device, PIRP irp) {
  PDEVICE_OBJECT lower = static_cast<StubDevice*>(device->DeviceExtension)->lower;
  const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  IoSkipCurrentIrpStackLocation(irp);
  const NTSTATUS status = IoCallDriver(lower, irp);
  if (minor == IRP_MN_REMOVE_DEVICE) {
    IoDetachDevice(lower);
    IoDeleteDevice(device);
  }
  return status;
}

inline NTSTATUS stub_power(PDEVICE_OBJECT device, PIRP irp) {
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(static_cast<StubDevice*>(device->DeviceExtension)->lower, irp);
}

inline NTSTATUS stub_open_close(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

inline NTSTATUS stub_add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo = nullptr;
  const NTSTATUS status =
      IoCreateDevice(driver, sizeof(StubDevice), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  static_cast<StubDevice*>(fdo->DeviceExtension)->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

inline void stub_unload(PDRIVER_OBJECT) {}

inline NTSTATUS stub_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->DriverExtension->AddDevice = stub_add_device;
  driver->DriverUnload = stub_unload;
  driver->MajorFunction[IRP_MJ_PNP] = stub_pnp;
  driver->MajorFunction[IRP_MJ_POWER] = stub_power;
  driver->MajorFunction[IRP_MJ_CREATE] = stub_open_close;
  driver->MajorFunction[IRP_MJ_CLEANUP] = stub_open_close;
  driver->MajorFunction[IRP_MJ_CLOSE] = stub_open_close;
  return STATUS_SUCCESS;
}

}  // namespace audio_class_stub

// Installs the class driver for the audio child's compatible ID.
inline NTSTATUS audio_class_stub_install(kern::Kernel& kernel) {
  return kernel.pnp().install_driver("StubAudioClass", audio_class_stub::stub_entry,
                                     {u"OrvaneFirewire\\CompatibleAudio"});
}

// Opens a device's stack from the kernel by its object name; null when it cannot be opened.
inline HANDLE device_stack_open(kern::Kernel& kernel, PDEVICE_OBJECT pdo) {
  std::u16string name = kernel.io().device_name(pdo);
  UNICODE_STRING path{USHORT(name.size() * 2), USHORT(name.size() * 2), name.data()};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK iosb;
  HANDLE handle = nullptr;
  const NTSTATUS status =
      ZwCreateFile(&handle, GENERIC_READ, &attributes, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL,
                   FILE_SHARE_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE, nullptr, 0);
  return NT_SUCCESS(status) ? handle : nullptr;
}

}  // namespace orvane::testing
