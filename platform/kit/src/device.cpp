// Device objects whose C++ object lives in the extension (see kit/Device.h).
#include "kit/Device.h"

#include <utility>

#include "kernel/pnp.h"
#include "kit_private.h"

namespace kit {

using detail::DeviceHeader;
using detail::kDeviceObjectOffset;

namespace {

// The kit places a DeviceHeader at the very start of each extension it creates; this cast assumes
// that, and only from() checks the magic before trusting it.
DeviceHeader* header_of(PDEVICE_OBJECT object) {
  return static_cast<DeviceHeader*>(object->DeviceExtension);
}

// `directory` followed by `name`; stays empty for an empty name.
NTSTATUS prefixed(PCWSTR directory, UnicodeView name, UnicodeString* out) {
  // An empty name leaves `out` empty, and create_object then passes null to IoCreateDevice for an
  // unnamed device; name "Foo" under directory "\Device\" gives "\Device\Foo".
  if (name.length() == 0) return STATUS_SUCCESS;
  NTSTATUS status = out->assign(directory);
  if (NT_SUCCESS(status)) status = out->append(name);
  return status;
}

}  // namespace

NTSTATUS Device::create_object(PDRIVER_OBJECT driver, const DeviceOptions& options,
                               size_t object_bytes, PDEVICE_OBJECT* out) {
  *out = nullptr;
  // A symbolic link needs a device name to point at, so a link without a name is refused before
  // anything is allocated.
  if (options.link.length() != 0 && options.name.length() == 0) return STATUS_INVALID_PARAMETER;
  UnicodeString name;
  NTSTATUS status = prefixed(u"\\Device\\", options.name, &name);
  if (!NT_SUCCESS(status)) return status;
  UnicodeString link;
  status = prefixed(u"\\DosDevices\\", options.link, &link);
  if (!NT_SUCCESS(status)) return status;

  // The extension holds the header up to kDeviceObjectOffset, then the C++ object, then the extra
  // bytes; with an offset of 64, 200 object bytes and 16 extra, 280 bytes are requested and extra
  // starts at byte 264.
  const size_t extension = kDeviceObjectOffset + object_bytes + options.extra_bytes;
  PDEVICE_OBJECT object = nullptr;
  status =
      IoCreateDevice(driver, ULONG(extension), name.empty() ? nullptr : name.ptr(), options.type,
                     options.characteristics, options.exclusive ? TRUE : FALSE, &object);
  if (!NT_SUCCESS(status)) return status;
  // If the link cannot be made, the device is deleted again, so a failure never leaves a
  // half-built device object behind.
  if (!link.empty()) {
    status = IoCreateSymbolicLink(link.ptr(), name.ptr());
    if (!NT_SUCCESS(status)) {
      IoDeleteDevice(object);
      return status;
    }
  }

  // The header is built only after both creations succeed; the moved link at 544 lets destroy()
  // delete the same link later.
  auto* header = ::new (object->DeviceExtension) DeviceHeader{};
  header->magic = DeviceHeader::kMagic;
  header->extra_bytes = options.extra_bytes;
  if (options.extra_bytes != 0)
    header->extra =
        static_cast<char*>(object->DeviceExtension) + kDeviceObjectOffset + object_bytes;
  header->link = std::move(link);
  // The caller's flags are only added; DO_DEVICE_INITIALIZING stays set until finish_create()
  // clears it once the C++ object exists.
  object->Flags |= options.flags;
  *out = object;
  return STATUS_SUCCESS;
}

// Where the caller constructs its Device, just behind the header at the same offset create_object
// reserved.
void* Device::object_storage(PDEVICE_OBJECT object) {
  return static_cast<char*>(object->DeviceExtension) + kDeviceObjectOffset;
}

// Storing `self` is what lets from() map the device object to its Device; only after that is
// DO_DEVICE_INITIALIZING cleared.
void Device::finish_create(PDEVICE_OBJECT object, Device* device) {
  header_of(object)->self = device;
  object->Flags &= ~DO_DEVICE_INITIALIZING;
}

Device* Device::from(PDEVICE_OBJECT device) {
  if (device == nullptr || device->DeviceExtension == nullptr) return nullptr;
  // Only the leading magic is read before it matches: device objects of other kinds (a driver's
  // child PDOs, say) may have small extensions, and a pool block ends at a guard page. Size is
  // no help, its 16 bits wrap for large extensions.
  DeviceHeader* header = header_of(device);
  return header->magic == DeviceHeader::kMagic ? header->self : nullptr;
}

void Device::destroy() {
  // Idle, a device holds only its own reference on the lock; after a PnP removal, none.
  const LONG idle = remove_lock_.removing() ? 0 : 1;
  // With no removal under way and 3 holders, idle is 1 and the stop reports 2 requests still
  // inside.
  if (remove_lock_.holders() > idle)
    verifier_stop("kit::Device %p destroyed while %d request(s) are inside it",
                  static_cast<void*>(this), int(remove_lock_.holders() - idle));
  PDEVICE_OBJECT object = device_;
  DeviceHeader* header = header_of(object);
  // The link is deleted while the header still owns its text, before the header is destroyed.
  if (!header->link.empty()) IoDeleteSymbolicLink(header->link.ptr());
  // The destructor runs while the extension is still allocated; the magic is then cleared so
  // from() stops finding this object, and IoDeleteDevice, which frees the extension, comes last.
  this->~Device();
  header->magic = 0;
  header->~DeviceHeader();
  IoDeleteDevice(object);
}

PVOID Device::extra() const {
  return header_of(device_)->extra;
}
ULONG Device::extra_bytes() const {
  return header_of(device_)->extra_bytes;
}

NTSTATUS Device::dispatch(PIRP irp) {
  const NTSTATUS locked = remove_lock_.acquire();
  // When the remove lock refuses, the IRP is completed with the lock's status; a power IRP still
  // needs PoStartNextPowerIrp before completion.
  if (!NT_SUCCESS(locked)) {
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER) PoStartNextPowerIrp(irp);
    return complete(irp, locked, 0);
  }
  const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // With remove_ends_lock_ set, the remove handler releases the lock and frees this object, so
  // remove_lock_ must not be touched afterwards.
  if (remove_ends_lock_ && stack->MajorFunction == IRP_MJ_PNP &&
      stack->MinorFunction == IRP_MN_REMOVE_DEVICE)
    return route(irp);  // the policy released the lock and deleted the device
  const NTSTATUS status = route(irp);
  remove_lock_.release();
  return status;
}

NTSTATUS Device::route(PIRP irp) {
  switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_CREATE:
      return Create(irp);
    case IRP_MJ_CLOSE:
      return Close(irp);
    case IRP_MJ_CLEANUP:
      return Cleanup(irp);
    case IRP_MJ_DEVICE_CONTROL:
      return DeviceControl(irp);
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
      return InternalDeviceControl(irp);
    case IRP_MJ_PNP:
      return Pnp(irp);
    case IRP_MJ_POWER:
      return Power(irp);
    case IRP_MJ_SYSTEM_CONTROL:
      return SystemControl(irp);
    default:
      return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

// Information is left as it stands; the three-argument form sets it first. The status is returned
// so handlers can end with `return complete(...)`.
NTSTATUS Device::complete(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS Device::complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Information = information;
  return complete(irp, status);
}

void Device::report_power_state(DEVICE_POWER_STATE state) {
  POWER_STATE power;
  power.DeviceState = state;
  PoSetPowerState(device_, DevicePowerState, power);
}

// Every major a derived device does not override is refused with STATUS_INVALID_DEVICE_REQUEST and
// no information.
NTSTATUS Device::Create(PIRP irp) {
  return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}
NTSTATUS Device::Close(PIRP irp) {
  return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}
NTSTATUS Device::Cleanup(PIRP irp) {
  return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}
NTSTATUS Device::DeviceControl(PIRP irp) {
  return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}
NTSTATUS Device::InternalDeviceControl(PIRP irp) {
  return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}
NTSTATUS Device::Pnp(PIRP irp) {
  return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}
// Even a refused power IRP must start the next one before it is completed.
NTSTATUS Device::Power(PIRP irp) {
  PoStartNextPowerIrp(irp);
  return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}
NTSTATUS Device::SystemControl(PIRP irp) {
  return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

}  // namespace kit
