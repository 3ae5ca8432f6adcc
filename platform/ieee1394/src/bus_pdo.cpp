// A device PDO: one per device node, named from its configuration ROM. It answers the PnP
// identification requests and deletes itself at the REMOVE that follows its node's departure.
#include <cstdio>
#include <string>

#include "bus_private.h"
#include "kernel/pnp.h"

namespace ieee1394 {

namespace {

// What a node is in every system state: working in S0, off otherwise.
constexpr DEVICE_POWER_STATE kDeviceStates[PowerSystemMaximum] = {
    PowerDeviceUnspecified,  // PowerSystemUnspecified
    PowerDeviceD0,           // PowerSystemWorking
    PowerDeviceD3,           // PowerSystemSleeping1
    PowerDeviceD3,           // PowerSystemSleeping2
    PowerDeviceD3,           // PowerSystemSleeping3
    PowerDeviceD3,           // PowerSystemHibernate
    PowerDeviceD3,           // PowerSystemShutdown
};

std::u16string widen(const char* text) {
  std::u16string out;
  for (; *text; ++text) out.push_back(char16_t(uint8_t(*text)));
  return out;
}

std::u16string hex(uint64_t value, int digits) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%0*llX", digits, static_cast<unsigned long long>(value));
  return widen(buffer);
}

// ROM text as part of a device ID. An ID may hold only characters above the space and below
// 0x7F, no comma; a backslash would add a level to the instance path (or be refused as a key
// name). Every other character becomes '_', as Windows writes IDs made from device text.
std::u16string id_part(const char* text) {
  std::u16string out = widen(text);
  for (char16_t& c : out)
    if (c <= u' ' || c >= 0x7F || c == u',' || c == u'\\') c = u'_';
  return out;
}

std::u16string vendor_part(const RomInfo& rom) {
  return rom.vendor_name[0] ? id_part(rom.vendor_name) : hex(rom.vendor_id, 6);
}
std::u16string model_part(const RomInfo& rom) {
  return rom.model_name[0] ? id_part(rom.model_name) : hex(rom.model_id, 6);
}

// "1394\<vendor>&<model>": the model-specific ID, also the device ID.
std::u16string model_id(const RomInfo& rom) {
  return u"1394\\" + vendor_part(rom) + u"&" + model_part(rom);
}

// A pool copy of `text` with its terminator (and a second one for an ID list), for PnP to free.
PWSTR pool_text(const std::u16string& text, bool list) {
  const size_t chars = text.size() + (list ? 2 : 1);
  auto* out = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), kBusTag));
  if (out == nullptr) return nullptr;
  std::copy(text.begin(), text.end(), out);
  for (size_t i = text.size(); i < chars; ++i) out[i] = 0;
  return out;
}

NTSTATUS answer(PIRP irp, PWSTR text) {
  if (text == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(text);
  return STATUS_SUCCESS;
}

NTSTATUS query_id(DevicePdo& pdo, PIRP irp) {
  const RomInfo& rom = pdo.rom;
  switch (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
      return answer(irp, pool_text(model_id(rom), false));
    case BusQueryHardwareIDs: {
      // The model's own ID, then one every model of the unit's family shares.
      std::u16string ids = model_id(rom);
      if (rom.unit_name[0])
        ids +=
            std::u16string(1, u'\0') + u"1394\\" + vendor_part(rom) + u"&" + id_part(rom.unit_name);
      return answer(irp, pool_text(ids, true));
    }
    case BusQueryCompatibleIDs:
      return answer(
          irp, pool_text(u"1394\\" + hex(rom.unit_spec_id, 6) + u"&" + hex(rom.unit_sw_version, 6),
                         true));
    case BusQueryInstanceID:
      return answer(irp, pool_text(hex(pdo.guid, 16), false));
    default:
      return irp->IoStatus.Status;
  }
}

NTSTATUS query_text(DevicePdo& pdo, PIRP irp) {
  switch (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceText.DeviceTextType) {
    case DeviceTextDescription:
      return answer(irp, pool_text(vendor_part(pdo.rom) + u" " + model_part(pdo.rom), false));
    case DeviceTextLocationInformation:
      return answer(irp, pool_text(u"IEEE 1394 node " + hex(pdo.guid, 16), false));
    default:
      return irp->IoStatus.Status;
  }
}

NTSTATUS query_capabilities(PIRP irp) {
  PDEVICE_CAPABILITIES caps =
      IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
  for (int s = 0; s < PowerSystemMaximum; ++s) caps->DeviceState[s] = kDeviceStates[s];
  caps->DeviceD1 = 0;
  caps->DeviceD2 = 0;
  caps->LockSupported = 0;
  caps->EjectSupported = 0;
  caps->Removable = 1;
  caps->SurpriseRemovalOK = 1;
  caps->UniqueID = 1;  // the guid names the instance on any bus
  caps->SilentInstall = 0;
  caps->SystemWake = PowerSystemUnspecified;
  caps->DeviceWake = PowerDeviceUnspecified;
  return STATUS_SUCCESS;
}

NTSTATUS target_relation(DevicePdo& pdo, PIRP irp) {
  if (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type !=
      TargetDeviceRelation)
    return irp->IoStatus.Status;
  auto* relations = static_cast<PDEVICE_RELATIONS>(
      ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kBusTag));
  if (relations == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  ObReferenceObject(pdo.self);
  relations->Count = 1;
  relations->Objects[0] = pdo.self;
  irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
  return STATUS_SUCCESS;
}

void set_started(DevicePdo& pdo, bool started) {
  KIRQL irql;
  KeAcquireSpinLock(&pdo.bus->lock, &irql);
  pdo.started = started;
  KeReleaseSpinLock(&pdo.bus->lock, irql);
}

// After the REMOVE of a PDO that is no longer reported: its node may be back already, and then
// it needs a new PDO.
void remove_retired(DevicePdo& pdo) {
  BusFdo& fdo = *pdo.bus;
  delete_device_pdo(pdo);
  queue_bus_work(fdo, false);
}

}  // namespace

DevicePdo* create_device_pdo(BusFdo& fdo, uint64_t guid, const RomInfo& rom) {
  PDEVICE_OBJECT device = nullptr;
  if (!NT_SUCCESS(IoCreateDevice(fdo.self->DriverObject, sizeof(DevicePdo), nullptr,
                                 FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME, FALSE,
                                 &device)))
    return nullptr;
  auto* pdo = new (device->DeviceExtension) DevicePdo;
  pdo->self = device;
  pdo->bus = &fdo;
  pdo->guid = guid;
  pdo->rom = rom;
  pdo->present = true;
  device->Flags |= DO_POWER_PAGABLE;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  KIRQL irql;
  KeAcquireSpinLock(&fdo.lock, &irql);
  const bool removing = fdo.removing;
  if (!removing) InsertTailList(&fdo.children, &pdo->link);
  KeReleaseSpinLock(&fdo.lock, irql);
  if (removing) {
    pdo->~DevicePdo();
    IoDeleteDevice(device);
    return nullptr;
  }
  return pdo;
}

void delete_device_pdo(DevicePdo& pdo) {
  BusFdo& fdo = *pdo.bus;
  KIRQL irql;
  KeAcquireSpinLock(&fdo.lock, &irql);
  if (pdo.link.Flink != nullptr) RemoveEntryList(&pdo.link);  // a scan may have unlinked it
  pdo.link.Flink = nullptr;
  KeReleaseSpinLock(&fdo.lock, irql);
  drop_leftover_ranges(fdo, &pdo);
  isoch_drop_leftovers(fdo, &pdo);
  PDEVICE_OBJECT device = pdo.self;
  pdo.~DevicePdo();
  IoDeleteDevice(device);
}

NTSTATUS pdo_pnp(DevicePdo& pdo, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = irp->IoStatus.Status;
  bool retired = false;
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      set_started(pdo, true);
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_BUS_RESET:
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_SURPRISE_REMOVAL:
      set_started(pdo, false);
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_REMOVE_DEVICE: {
      KIRQL irql;
      KeAcquireSpinLock(&pdo.bus->lock, &irql);
      pdo.started = false;
      retired = !pdo.reported;  // still reported: it stays for the next start
      KeReleaseSpinLock(&pdo.bus->lock, irql);
      status = STATUS_SUCCESS;
      break;
    }
    case IRP_MN_QUERY_ID:
      status = query_id(pdo, irp);
      break;
    case IRP_MN_QUERY_DEVICE_TEXT:
      status = query_text(pdo, irp);
      break;
    case IRP_MN_QUERY_CAPABILITIES:
      status = query_capabilities(irp);
      break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      status = target_relation(pdo, irp);
      break;
    default:
      break;  // not ours to answer: the status stays as it came
  }
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  if (retired) remove_retired(pdo);
  return status;
}

NTSTATUS pdo_power(DevicePdo&, PIRP irp) {
  PoStartNextPowerIrp(irp);
  const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  if (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER)
    irp->IoStatus.Status = STATUS_SUCCESS;
  const NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace ieee1394
