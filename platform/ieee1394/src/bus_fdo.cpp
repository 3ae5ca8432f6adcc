// The bus FDO: started on its root-enumerated PDO, it attaches to the controller, reports one PDO
// per device node and tears everything down at REMOVE.

#include "bus_private.h"
#include "kernel/pnp.h"

namespace ieee1394 {

namespace {

NTSTATUS on_lower_done(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends `irp` down and waits for it to come back; the IRP is still ours afterwards.
NTSTATUS forward_and_wait(BusFdo& fdo, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, on_lower_done, &done, TRUE, TRUE, TRUE);
  if (IoCallDriver(fdo.lower, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

NTSTATUS start(BusFdo& fdo, PIRP irp) {
  NTSTATUS status = forward_and_wait(fdo, irp);
  if (NT_SUCCESS(status)) {
    // Attached before the first scan, so a reset during the scan still leads to a rescan.
    fdo.controller->set_host_port(&fdo.port);
    scan_bus(fdo);
  }
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// The present PDOs, each referenced, appended to whatever list an upper driver already built.
NTSTATUS bus_relations(BusFdo& fdo, PIRP irp) {
  auto* previous = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
  const ULONG previous_count = previous ? previous->Count : 0;
  // Counted under the lock, allocated outside it (paged pool), filled under it again: a child
  // that appears in between waits for the next enumeration.
  ULONG room = 0;
  KIRQL irql;
  KeAcquireSpinLock(&fdo.lock, &irql);
  for (LIST_ENTRY* e = fdo.children.Flink; e != &fdo.children; e = e->Flink) ++room;
  KeReleaseSpinLock(&fdo.lock, irql);

  const size_t bytes = sizeof(DEVICE_RELATIONS) + (previous_count + room) * sizeof(PDEVICE_OBJECT);
  auto* relations =
      static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, bytes, kBusTag));
  if (relations == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  relations->Count = 0;
  for (ULONG i = 0; i < previous_count; ++i)
    relations->Objects[relations->Count++] = previous->Objects[i];

  KeAcquireSpinLock(&fdo.lock, &irql);
  ULONG added = 0;
  for (LIST_ENTRY* e = fdo.children.Flink; e != &fdo.children; e = e->Flink) {
    DevicePdo* pdo = CONTAINING_RECORD(e, DevicePdo, link);
    if (pdo->present && !pdo->retired) {
      if (added == room) continue;  // appeared after the count: the next enumeration has it
      pdo->reported = true;
      ObReferenceObject(pdo->self);
      relations->Objects[relations->Count++] = pdo->self;
      ++added;
    } else if (pdo->reported) {
      // Gone from the bus: PnP removes it now, and a node that comes back gets a new PDO.
      pdo->reported = false;
      pdo->retired = true;
    }
  }
  KeReleaseSpinLock(&fdo.lock, irql);
  if (previous) ExFreePool(previous);
  irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
  return STATUS_SUCCESS;
}

// Stops everything the bus FDO runs: no more calls from the controller, no work items, no DPC,
// and no PDO left behind.
void tear_down(BusFdo& fdo) {
  KIRQL irql;
  KeAcquireSpinLock(&fdo.lock, &irql);
  fdo.removing = true;
  KeReleaseSpinLock(&fdo.lock, irql);

  fdo.controller->set_host_port(nullptr);
  wait_for_bus_work(fdo);
  finish_deferred_requests(fdo);
  for (;;) {
    KeAcquireSpinLock(&fdo.lock, &irql);
    DevicePdo* pdo = IsListEmpty(&fdo.children)
                         ? nullptr
                         : CONTAINING_RECORD(fdo.children.Flink, DevicePdo, link);
    KeReleaseSpinLock(&fdo.lock, irql);
    if (pdo == nullptr) break;
    delete_device_pdo(*pdo);
  }
  drop_leftover_ranges(fdo, nullptr);
  shut_down_isoch(fdo);
  KeRemoveQueueDpc(&fdo.access_dpc);
  KeFlushQueuedDpcs();
}

}  // namespace

NTSTATUS fdo_pass_down(BusFdo& fdo, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(fdo.lower, irp);
}

NTSTATUS fdo_pnp(BusFdo& fdo, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      return start(fdo, irp);

    case IRP_MN_QUERY_DEVICE_RELATIONS: {
      if (stack->Parameters.QueryDeviceRelations.Type != BusRelations) break;
      const NTSTATUS status = bus_relations(fdo, irp);
      if (!NT_SUCCESS(status)) return complete(irp, status, irp->IoStatus.Information);
      irp->IoStatus.Status = status;
      break;
    }

    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      irp->IoStatus.Status = STATUS_SUCCESS;
      break;

    case IRP_MN_REMOVE_DEVICE: {
      tear_down(fdo);
      irp->IoStatus.Status = STATUS_SUCCESS;
      PDEVICE_OBJECT self = fdo.self;
      PDEVICE_OBJECT lower = fdo.lower;
      set_bus_fdo(*fdo.kernel, nullptr);
      const NTSTATUS status = fdo_pass_down(fdo, irp);
      IoDetachDevice(lower);
      fdo.~BusFdo();
      IoDeleteDevice(self);
      return status;
    }

    default:
      break;
  }
  return fdo_pass_down(fdo, irp);
}

NTSTATUS fdo_power(BusFdo& fdo, PIRP irp) {
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(fdo.lower, irp);
}

}  // namespace ieee1394
