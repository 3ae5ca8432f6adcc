// A class driver for the audio child that does nothing but let its stack be opened: a handle on
// it keeps the child from going when the driver drops it.
#pragma once

#include <string>

#include "kernel/emu/Io.h"
#include "kernel/emu/Kernel.h"
#include "kernel/emu/Pnp.h"
#include "kernel/wdm.h"
#include "pass_through_class.h"

namespace orvane::testing {

namespace audio_class_stub {

inline NTSTATUS stub_open_close(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

inline NTSTATUS stub_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  pass_through::install(driver);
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
