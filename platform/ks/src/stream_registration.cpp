// Registration of a minidriver and the devices the stream class builds for it.
#include <cstring>
#include <map>
#include <mutex>

#include "kernel/emu/Kernel.h"
#include "stream_device.h"

namespace ks::stream {

namespace {

// Registrations by driver object; read at AddDevice, which copies the record into the device.
std::mutex registrations_lock;
// A function-local static, built on first use; callers hold registrations_lock.
std::map<PDRIVER_OBJECT, HW_INITIALIZATION_DATA>& registrations() {
  static std::map<PDRIVER_OBJECT, HW_INITIALIZATION_DATA> table;
  return table;
}

NTSTATUS complete_irp(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS class_unsupported(PDEVICE_OBJECT, PIRP irp) {
  return complete_irp(irp, STATUS_INVALID_DEVICE_REQUEST);
}

// Builds the FDO for a PDO from the driver's registration. Its extension holds the ClassDevice
// and, at kHwExtensionOffset, the minidriver's device extension.
NTSTATUS class_add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  const HW_INITIALIZATION_DATA* init = registration_of(driver);
  if (init == nullptr) kern::verifier_stop("stream class AddDevice for an unregistered driver");
  const size_t bytes = kHwExtensionOffset + init->DeviceExtensionSize;
  // IoCreateDevice takes a ULONG size, so a total above 4 GiB minus one is refused.
  if (bytes > 0xFFFFFFFFull) return STATUS_INVALID_PARAMETER;
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS status =
      IoCreateDevice(driver, ULONG(bytes), nullptr, FILE_DEVICE_KS, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  std::memset(fdo->DeviceExtension, 0, bytes);
  auto* device = static_cast<ClassDevice*>(fdo->DeviceExtension);
  device->header.dispatch = &user_dispatch();
  device->magic = ClassDevice::kMagic;
  device->self = fdo;
  device->pdo = pdo;
  // The device keeps its own copy of the registration, so a later registration for the same driver
  // does not change it.
  device->init = *init;
  // class_device_of_extension reverses this offset to find the device from the minidriver's
  // pointer.
  device->hw_extension = static_cast<char*>(fdo->DeviceExtension) + kHwExtensionOffset;
  KeInitializeMutex(&device->pins_mutex, 0);
  InitializeListHead(&device->pins);
  device->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  if (device->lower == nullptr) {
    IoDeleteDevice(fdo);
    return STATUS_NO_SUCH_DEVICE;
  }
  // One stack location more than the lower device, because IRPs are passed down to it.
  fdo->StackSize = CCHAR(device->lower->StackSize + 1);
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

}  // namespace

// Returns a pointer into the map after the lock is released; a std::map node keeps its address
// while the map changes, and reassigning a key overwrites the value in place.
const HW_INITIALIZATION_DATA* registration_of(PDRIVER_OBJECT driver) {
  std::lock_guard guard(registrations_lock);
  auto found = registrations().find(driver);
  return found == registrations().end() ? nullptr : &found->second;
}

// Accepts a device only if its extension carries the class magic and points back at the same
// device object.
ClassDevice* class_device(PDEVICE_OBJECT device) {
  if (device == nullptr || device->DeviceExtension == nullptr) return nullptr;
  auto* candidate = static_cast<ClassDevice*>(device->DeviceExtension);
  return candidate->magic == ClassDevice::kMagic && candidate->self == device ? candidate : nullptr;
}

// Finds the ClassDevice by subtracting kHwExtensionOffset, then confirms the magic and that the
// device's own hw_extension equals the pointer passed.
ClassDevice* class_device_of_extension(PVOID hw_extension) {
  if (hw_extension == nullptr) kern::verifier_stop("stream class notification without extension");
  auto* device =
      reinterpret_cast<ClassDevice*>(static_cast<char*>(hw_extension) - kHwExtensionOffset);
  if (device->magic != ClassDevice::kMagic || device->hw_extension != hw_extension)
    kern::verifier_stop("stream class notification with a foreign extension %p", hw_extension);
  return device;
}

}  // namespace ks::stream

NTSTATUS StreamClassRegisterAdapter(PVOID Argument1, PVOID, PHW_INITIALIZATION_DATA init) {
  using namespace ks::stream;
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    kern::verifier_stop("StreamClassRegisterAdapter above PASSIVE_LEVEL");
  auto* driver = static_cast<PDRIVER_OBJECT>(Argument1);
  if (driver == nullptr || init == nullptr) return STATUS_INVALID_PARAMETER;
  if (init->HwInitializationDataSize < sizeof(HW_INITIALIZATION_DATA))
    return STATUS_INVALID_PARAMETER;
  // Only unserialised minidrivers are emulated: the class never holds a request back for them.
  if (!init->TurnOffSynchronization)
    kern::verifier_stop("stream class: serialised minidrivers are not emulated");
  if (init->HwReceivePacket == nullptr) return STATUS_INVALID_PARAMETER;
  {
    std::lock_guard guard(registrations_lock);
    // A second registration for the same driver object replaces the first.
    registrations()[driver] = *init;
  }
  driver->DriverExtension->AddDevice = class_add_device;
  // Every major function is set to fail first, then the decoder and the three handlers below
  // replace their entries; the later assignments win.
  for (auto& major : driver->MajorFunction) major = class_unsupported;
  // Applications reach filters and pins through the shared decoder; a pin's cleanup (its last
  // handle closed) also cancels what it still has pending.
  ks::install_decoder(driver);
  driver->MajorFunction[IRP_MJ_CLEANUP] = user_cleanup;
  driver->MajorFunction[IRP_MJ_PNP] = class_pnp;
  driver->MajorFunction[IRP_MJ_POWER] = class_power;
  return STATUS_SUCCESS;
}
