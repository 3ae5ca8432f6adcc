// The root bus: a tiny bus driver inside the PnP manager ("\Driver\PnpManager") whose PDOs are
// the root-enumerated devices. Like any bus driver it answers the identification IRPs from its
// PDO's extension and deletes a PDO at the REMOVE that follows the end of its reporting.
#include <new>

#include "kernel/emu/Io.h"

#include "pnp_private.h"

namespace kern {

namespace {

struct RootPdo {
  std::u16string device_id;
  std::u16string instance_id;
  std::u16string description;
  std::vector<std::u16string> hardware_ids;
  std::vector<std::u16string> compatible_ids;
  bool reported = true;
};

RootPdo& root_pdo(PDEVICE_OBJECT device) {
  return *static_cast<RootPdo*>(device->DeviceExtension);
}

// An ID list in pool: the strings, each terminated, and one more terminator.
PWSTR pool_multi_sz(const std::vector<std::u16string>& ids) {
  std::u16string joined;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) joined.push_back(0);
    joined += ids[i];
  }
  return pool_string(joined, kPnpTag, true);
}

// Fills Information with a pool copy of `text`; an empty text leaves the IRP as it came.
NTSTATUS answer_text(PIRP irp, NTSTATUS status, std::u16string_view text) {
  if (text.empty()) return status;
  PWSTR copy = pool_string(text, kPnpTag);
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(copy);
  return STATUS_SUCCESS;
}

NTSTATUS answer_ids(PIRP irp, NTSTATUS status, const std::vector<std::u16string>& ids) {
  if (ids.empty()) return status;
  PWSTR list = pool_multi_sz(ids);
  if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(list);
  return STATUS_SUCCESS;
}

NTSTATUS answer_id(PDEVICE_OBJECT device, PIRP irp, NTSTATUS status) {
  const RootPdo& pdo = root_pdo(device);
  switch (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
      return answer_text(irp, status, pdo.device_id);
    case BusQueryInstanceID:
      return answer_text(irp, status, pdo.instance_id);
    case BusQueryHardwareIDs:
      return answer_ids(irp, status, pdo.hardware_ids);
    case BusQueryCompatibleIDs:
      return answer_ids(irp, status, pdo.compatible_ids);
    default:
      return status;
  }
}

NTSTATUS answer_capabilities(PIRP irp) {
  PDEVICE_CAPABILITIES caps =
      IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
  caps->UniqueID = 1;  // the root bus numbers its instances itself
  caps->SilentInstall = 1;
  caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
  for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s)
    caps->DeviceState[s] = PowerDeviceD3;
  return STATUS_SUCCESS;
}

NTSTATUS answer_target_relation(PDEVICE_OBJECT device, PIRP irp, NTSTATUS status) {
  if (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type !=
      TargetDeviceRelation)
    return status;
  auto* relations = static_cast<PDEVICE_RELATIONS>(
      ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kPnpTag));
  if (relations == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  ObReferenceObject(device);
  relations->Count = 1;
  relations->Objects[0] = device;
  irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
  return STATUS_SUCCESS;
}

NTSTATUS root_pnp(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = irp->IoStatus.Status;
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_QUERY_ID:
      status = answer_id(device, irp, status);
      break;
    case IRP_MN_QUERY_DEVICE_TEXT:
      if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription)
        status = answer_text(irp, status, root_pdo(device).description);
      break;
    case IRP_MN_QUERY_CAPABILITIES:
      status = answer_capabilities(irp);
      break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      status = answer_target_relation(device, irp, status);
      break;
    default:
      break;  // not ours to answer: the status stays as it came
  }
  const bool remove = stack->MinorFunction == IRP_MN_REMOVE_DEVICE;
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  // The final REMOVE of a PDO the root bus no longer reports: the PDO goes (the function device
  // above detaches once the REMOVE is back up).
  if (remove && !root_pdo(device).reported) {
    root_pdo(device).~RootPdo();
    IoDeleteDevice(device);
  }
  return status;
}

NTSTATUS root_power(PDEVICE_OBJECT, PIRP irp) {
  PoStartNextPowerIrp(irp);
  const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  if (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER)
    irp->IoStatus.Status = STATUS_SUCCESS;
  const NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

void root_unload(PDRIVER_OBJECT) {}

NTSTATUS root_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_PNP] = root_pnp;
  driver->MajorFunction[IRP_MJ_POWER] = root_power;
  driver->DriverUnload = root_unload;
  return STATUS_SUCCESS;
}

}  // namespace

PDRIVER_OBJECT load_root_driver(Kernel& kernel) {
  PDRIVER_OBJECT driver = nullptr;
  const NTSTATUS status = kernel.io().load_driver("PnpManager", root_entry, u"", &driver);
  if (!NT_SUCCESS(status))
    verifier_stop("the PnP manager's root bus failed to load: 0x%08x", unsigned(status));
  return driver;
}

PDEVICE_OBJECT create_root_pdo(PnpManager::Impl& pnp, std::u16string_view device_id,
                               std::u16string_view instance_id,
                               std::vector<std::u16string> hardware_ids,
                               std::vector<std::u16string> compatible_ids,
                               std::u16string_view description) {
  PDEVICE_OBJECT pdo = nullptr;
  if (!NT_SUCCESS(IoCreateDevice(pnp.root_driver, sizeof(RootPdo), nullptr, FILE_DEVICE_UNKNOWN,
                                 FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo)))
    return nullptr;
  new (pdo->DeviceExtension)
      RootPdo{std::u16string(device_id), std::u16string(instance_id), std::u16string(description),
              std::move(hardware_ids),   std::move(compatible_ids),   true};
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return pdo;
}

bool is_root_pdo(PnpManager::Impl& pnp, PDEVICE_OBJECT device) {
  return device->DriverObject == pnp.root_driver;
}

void unreport_root_pdo(PDEVICE_OBJECT pdo) {
  root_pdo(pdo).reported = false;
}

}  // namespace kern
