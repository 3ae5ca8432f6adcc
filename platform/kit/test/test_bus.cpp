// The lower end of the test stack: a plain bus driver. Its PDOs log what reaches them; loaded by
// the PnP manager for a root device, its FDO reports the PDOs a test adds as bus relations.
#include <cstdio>
#include <cstring>

#include "kernel/pnp.h"
#include "test_stack.h"

namespace kit_test {

namespace {

// This is the capacity of the children array. plug_test_child refuses a fifth child, and the
// relations buffer is sized for four.
constexpr ULONG kMaxChildren = 4;

// The FDO and the PDOs share this one layout. is_fdo picks the dispatch path, and each half's
// fields are used only by its own device kind.
struct BusExtension {
  Scenario* scenario;  // first, for scenario_of_pdo(); null on the FDO
  bool is_fdo;
  // PDO
  ULONG instance;
  bool unplugged;  // no longer reported
  // FDO
  PDEVICE_OBJECT lower;
  // This lock guards children, child_count, next_instance and the unplugged flags. Plug and unplug
  // take it against a concurrent bus-relations query.
  KSPIN_LOCK children_lock;
  PDEVICE_OBJECT children[kMaxChildren];
  ULONG child_count;
  // next_instance only grows, so instance IDs are not reused after an unplug.
  ULONG next_instance;
};

BusExtension* extension_of(PDEVICE_OBJECT device) {
  return static_cast<BusExtension*>(device->DeviceExtension);
}

// The status is stored, the IRP is completed, and the same status is returned, as a dispatch
// routine must do.
NTSTATUS finish(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Completes with whatever status the request already carries (a minor code not handled here).
NTSTATUS finish_unchanged(PIRP irp) {
  const NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS pass_down(PDEVICE_OBJECT fdo, PIRP irp) {
  // Skipping the stack location hands the lower driver the same parameters this driver received.
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(extension_of(fdo)->lower, irp);
}

// ---- PDO -------------------------------------------------------------------------------------

struct PendedStart {
  // A heap carrier for a pended START. The work routine frees it after completing the IRP.
  WORK_QUEUE_ITEM item;
  PIRP irp;
  Scenario* scenario;
};

// This runs on a worker thread. It logs, then completes the IRP with the configured status, which
// wakes the sender waiting on STATUS_PENDING.
void complete_pended_start(PVOID context) {
  auto* pended = static_cast<PendedStart*>(context);
  pended->scenario->log.add("pdo:start");
  pended->irp->IoStatus.Status = pended->scenario->pdo_start_status;
  IoCompleteRequest(pended->irp, IO_NO_INCREMENT);
  delete pended;
}

// A paged-pool copy of `text` including its terminator(s), for the PnP manager to free.
ULONG_PTR pool_text(const char16_t* text, size_t chars) {
  // Each UTF-16 unit is 2 bytes. On allocation failure the result is 0, which pdo_query_id turns
  // into STATUS_INSUFFICIENT_RESOURCES.
  auto* copy = static_cast<char16_t*>(ExAllocatePoolWithTag(PagedPool, chars * 2, PoolTag("KBus")));
  if (copy != nullptr) std::memcpy(copy, text, chars * 2);
  return reinterpret_cast<ULONG_PTR>(copy);
}

NTSTATUS pdo_query_id(PDEVICE_OBJECT pdo, PIRP irp) {
  // The device ID is 12 characters plus a terminator, so 13 units. The hardware-ID list ends with
  // a second terminator, so it is 14 units.
  static constexpr char16_t kDeviceId[] = u"KitBus\\Child";
  static constexpr char16_t kHardwareIds[] = u"KitBus\\Child\0";
  switch (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
      irp->IoStatus.Information = pool_text(kDeviceId, 13);
      break;
    case BusQueryHardwareIDs:
      irp->IoStatus.Information = pool_text(kHardwareIds, 14);
      break;
    case BusQueryInstanceID: {
      // The decimal digits are widened one by one into the zeroed UTF-16 buffer. For example,
      // instance 0 gives n = 1, and 2 units are copied: "0" and its terminator.
      char16_t instance[12] = {};
      char digits[12];
      const int n =
          std::snprintf(digits, sizeof digits, "%u", unsigned(extension_of(pdo)->instance));
      for (int i = 0; i < n; ++i) instance[i] = char16_t(digits[i]);
      irp->IoStatus.Information = pool_text(instance, size_t(n) + 1);
      break;
    }
    // Other ID types are completed with whatever status the request already carries.
    default:
      return finish_unchanged(irp);
  }
  return finish(irp,
                irp->IoStatus.Information != 0 ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES);
}

NTSTATUS pdo_pnp(PDEVICE_OBJECT pdo, PIRP irp, Scenario* scenario) {
  const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  switch (minor) {
    case IRP_MN_START_DEVICE:
      if (scenario->pdo_pends_start) {
        // The IRP is marked pending before the work item is queued, because the worker may
        // complete it before this routine returns STATUS_PENDING.
        IoMarkIrpPending(irp);
        auto* pended = new PendedStart{{}, irp, scenario};
        ExInitializeWorkItem(&pended->item, complete_pended_start, pended);
        ExQueueWorkItem(&pended->item, DelayedWorkQueue);
        return STATUS_PENDING;
      }
      scenario->log.add("pdo:start");
      return finish(irp, scenario->pdo_start_status);
    case IRP_MN_REMOVE_DEVICE:
      // Whether the function device is still on top when the removal reaches the bus.
      scenario->log.add(pdo->AttachedDevice != nullptr ? "pdo:remove (attached)"
                                                       : "pdo:remove (detached)");
      return finish(irp, STATUS_SUCCESS);
    // These state changes are only logged by name and succeed.
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      scenario->log.add("pdo:" + pnp_name(minor));
      return finish(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_ID:
      return pdo_query_id(pdo, irp);
    case IRP_MN_QUERY_DEVICE_TEXT:
    case IRP_MN_QUERY_CAPABILITIES:
    case IRP_MN_QUERY_BUS_INFORMATION:
      // These are answered with the preset status, so they add nothing to the log.
      return finish_unchanged(irp);  // identification, not logged
    default: {
      // Not the bus's business: the request keeps what the drivers above put in it.
      char detail[48];
      // Tests build their expected entries in this exact format.
      std::snprintf(detail, sizeof detail, " status=0x%08x info=%zx",
                    unsigned(irp->IoStatus.Status), size_t(irp->IoStatus.Information));
      scenario->log.add("pdo:" + pnp_name(minor) + detail);
      return finish_unchanged(irp);
    }
  }
}

NTSTATUS pdo_dispatch(PDEVICE_OBJECT pdo, PIRP irp) {
  // The scenario is read from the extension's first field.
  Scenario* scenario = scenario_of_pdo(pdo);
  switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_PNP:
      return pdo_pnp(pdo, irp, scenario);
    case IRP_MJ_POWER:
      scenario->log.add("pdo:power");
      // The next power IRP is started before this one is completed.
      PoStartNextPowerIrp(irp);
      return finish(irp, STATUS_SUCCESS);
    case IRP_MJ_SYSTEM_CONTROL:
      scenario->log.add("pdo:system-control");
      // System control comes back with its preset status, which send_irp sets to STATUS_SUCCESS
      // for majors other than PnP.
      return finish_unchanged(irp);
    default:
      scenario->log.add("pdo:other");
      return finish(irp, STATUS_SUCCESS);
  }
}

// ---- FDO -------------------------------------------------------------------------------------

NTSTATUS fdo_bus_relations(PDEVICE_OBJECT fdo, PIRP irp) {
  BusExtension* bus = extension_of(fdo);
  // The buffer is sized for the whole children array. Unplugged children are skipped, so Count
  // never exceeds child_count. Each PDO listed gets a reference, which the receiver of the list
  // releases.
  auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(
      PagedPool, sizeof(DEVICE_RELATIONS) + kMaxChildren * sizeof(PDEVICE_OBJECT),
      PoolTag("KBus")));
  // On allocation failure the request is completed here and does not go down.
  if (relations == nullptr) return finish(irp, STATUS_INSUFFICIENT_RESOURCES);
  {
    KSpinLockGuard guard(bus->children_lock);
    relations->Count = 0;
    for (ULONG i = 0; i < bus->child_count; ++i) {
      if (extension_of(bus->children[i])->unplugged) continue;
      relations->Objects[relations->Count++] = bus->children[i];
      ObReferenceObject(bus->children[i]);
    }
  }
  irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
  irp->IoStatus.Status = STATUS_SUCCESS;
  return pass_down(fdo, irp);
}

NTSTATUS fdo_remove(PDEVICE_OBJECT fdo, PIRP irp) {
  BusExtension* bus = extension_of(fdo);
  // Every child goes with its bus. A bus driver would delete an unplugged PDO at its own REMOVE,
  // but the I/O manager here refuses while the function device is still attached on top (it
  // detaches once REMOVE has come back up), so unplugged ones wait for this point as well.
  for (ULONG i = 0; i < bus->child_count; ++i) IoDeleteDevice(bus->children[i]);
  // The deleted PDOs are forgotten. The REMOVE then goes down while the FDO is still attached, and
  // only after that does the FDO detach and delete itself.
  bus->child_count = 0;
  irp->IoStatus.Status = STATUS_SUCCESS;
  // The lower device is saved before the FDO and its extension are deleted.
  PDEVICE_OBJECT lower = bus->lower;
  const NTSTATUS status = pass_down(fdo, irp);
  IoDetachDevice(lower);
  IoDeleteDevice(fdo);
  return status;
}

NTSTATUS fdo_dispatch(PDEVICE_OBJECT fdo, PIRP irp) {
  const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MajorFunction == IRP_MJ_POWER) {
    // Power requests start the next power IRP and go down through PoCallDriver rather than
    // IoCallDriver.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(extension_of(fdo)->lower, irp);
  }
  if (stack->MajorFunction != IRP_MJ_PNP) return pass_down(fdo, irp);
  if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE) return fdo_remove(fdo, irp);
  if (stack->MinorFunction == IRP_MN_QUERY_DEVICE_RELATIONS &&
      stack->Parameters.QueryDeviceRelations.Type == BusRelations)
    return fdo_bus_relations(fdo, irp);
  // Every minor up to IRP_MN_SURPRISE_REMOVAL, except the relations query, is marked as succeeded
  // on its way down. Higher minors keep their preset status.
  if (stack->MinorFunction <= IRP_MN_SURPRISE_REMOVAL &&
      stack->MinorFunction != IRP_MN_QUERY_DEVICE_RELATIONS)
    irp->IoStatus.Status = STATUS_SUCCESS;
  return pass_down(fdo, irp);
}

NTSTATUS bus_dispatch(PDEVICE_OBJECT device, PIRP irp) {
  // is_fdo is set only by bus_add_device, so a device created by create_test_pdo goes down the PDO
  // path.
  return extension_of(device)->is_fdo ? fdo_dispatch(device, irp) : pdo_dispatch(device, irp);
}

NTSTATUS bus_add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT root_pdo) {
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(BusExtension), nullptr, FILE_DEVICE_BUS_EXTENDER,
                                   0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  BusExtension* bus = extension_of(fdo);
  bus->is_fdo = true;
  KeInitializeSpinLock(&bus->children_lock);
  // On an attach failure the FDO is deleted and AddDevice fails.
  bus->lower = IoAttachDeviceToDeviceStack(fdo, root_pdo);
  if (bus->lower == nullptr) {
    IoDeleteDevice(fdo);
    return STATUS_NO_SUCH_DEVICE;
  }
  // The initializing flag is cleared last, once the extension and the attachment are ready.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS test_bus_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  // Every major function goes to the same router, which picks the FDO or PDO path.
  for (PDRIVER_DISPATCH& routine : driver->MajorFunction) routine = bus_dispatch;
  driver->DriverExtension->AddDevice = bus_add_device;
  return STATUS_SUCCESS;
}

// A PDO for the given bus driver. Its only setting is the scenario pointer; it is not attached to
// anything.
PDEVICE_OBJECT create_test_pdo(PDRIVER_OBJECT bus, Scenario* scenario) {
  PDEVICE_OBJECT pdo = nullptr;
  if (!NT_SUCCESS(IoCreateDevice(bus, sizeof(BusExtension), nullptr, FILE_DEVICE_BUS_EXTENDER, 0,
                                 FALSE, &pdo)))
    return nullptr;
  extension_of(pdo)->scenario = scenario;
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return pdo;
}

Scenario* scenario_of_pdo(PDEVICE_OBJECT pdo) {
  return extension_of(pdo)->scenario;
}

PDEVICE_OBJECT plug_test_child(PDEVICE_OBJECT bus_fdo, Scenario* scenario) {
  BusExtension* bus = extension_of(bus_fdo);
  // The capacity is checked before a device is created, so a full bus creates nothing.
  if (bus->child_count == kMaxChildren) return nullptr;
  PDEVICE_OBJECT pdo = create_test_pdo(bus_fdo->DriverObject, scenario);
  if (pdo == nullptr) return nullptr;
  {
    KSpinLockGuard guard(bus->children_lock);
    extension_of(pdo)->instance = bus->next_instance++;
    bus->children[bus->child_count++] = pdo;
  }
  // Invalidating the relations on the device below the FDO makes the PnP manager query bus
  // relations again and find the new child.
  IoInvalidateDeviceRelations(bus->lower, BusRelations);
  return pdo;
}

void unplug_test_child(PDEVICE_OBJECT bus_fdo, PDEVICE_OBJECT pdo) {
  BusExtension* bus = extension_of(bus_fdo);
  {
    KSpinLockGuard guard(bus->children_lock);
    // The child stays in the array until the bus's own REMOVE. It is only left out of later
    // relation lists, so the next query reports it gone.
    extension_of(pdo)->unplugged = true;
  }
  IoInvalidateDeviceRelations(bus->lower, BusRelations);
}

}  // namespace kit_test
