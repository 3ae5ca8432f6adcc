// A child's capabilities: the power mapping of the device it belongs to, made removable and
// silent, without wake, and with an instance ID the PnP manager must prefix with its parent's.
#include <cstring>

#include "Children.h"
#include "kernel/pnp.h"

namespace orvane {

namespace {

constexpr USHORT kCapabilitiesVersion = 1;
static_assert(sizeof(DEVICE_CAPABILITIES) == 64);

// Sends a synchronous QUERY_CAPABILITIES to the top of `parent`'s stack.
NTSTATUS parent_capabilities(PDEVICE_OBJECT parent, DEVICE_CAPABILITIES* caps) {
  std::memset(caps, 0, sizeof(*caps));
  caps->Size = sizeof(*caps);
  caps->Version = kCapabilitiesVersion;
  caps->Address = 0xFFFFFFFF;
  caps->UINumber = 0xFFFFFFFF;
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(parent);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &done, &iosb);
  if (irp == nullptr) {
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;  // what a stack that does not answer leaves
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
  next->Parameters.DeviceCapabilities.Capabilities = caps;
  NTSTATUS status = IoCallDriver(top, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    status = iosb.Status;
  }
  ObDereferenceObject(top);
  return status;
}

}  // namespace

NTSTATUS child_capabilities(const CHILD_EXTENSION& child, PIRP irp) {
  DEVICE_CAPABILITIES* caps =
      IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
  if (caps == nullptr || caps->Version != kCapabilitiesVersion || caps->Size < sizeof(*caps))
    return STATUS_UNSUCCESSFUL;
  const auto& sys = *static_cast<const SystemObject*>(child.bus_context);
  PDEVICE_OBJECT parent =
      child.device_slot < kDevices ? sys.devices[child.device_slot].pdo : nullptr;
  if (parent == nullptr) return STATUS_NO_SUCH_DEVICE;
  DEVICE_CAPABILITIES parent_caps;
  const NTSTATUS status = parent_capabilities(parent, &parent_caps);
  if (!NT_SUCCESS(status)) return status;

  for (int s = 0; s < PowerSystemMaximum; ++s) caps->DeviceState[s] = parent_caps.DeviceState[s];
  caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
  for (int s = PowerSystemSleeping1; s <= PowerSystemSleeping3; ++s)
    if (caps->DeviceState[s] != PowerDeviceD0) caps->DeviceState[s] = PowerDeviceD3;

  caps->DeviceD1 = 0;
  caps->DeviceD2 = 0;
  caps->EjectSupported = 0;
  caps->UniqueID = 0;  // unique below the parent only: the PnP manager adds its prefix
  caps->WakeFromD0 = 0;
  caps->WakeFromD1 = 0;
  caps->WakeFromD2 = 0;
  caps->WakeFromD3 = 0;
  caps->HardwareDisabled = 0;
  caps->Removable = 1;
  caps->SilentInstall = 1;
  caps->SurpriseRemovalOK = 1;
  caps->NoDisplayInUI = 1;
  caps->Address = 0xFFFFFFFF;
  caps->SystemWake = PowerSystemUnspecified;
  caps->DeviceWake = PowerDeviceUnspecified;
  caps->D1Latency = 0;
  caps->D2Latency = 0;
  caps->D3Latency = 0;
  return STATUS_SUCCESS;
}

}  // namespace orvane
