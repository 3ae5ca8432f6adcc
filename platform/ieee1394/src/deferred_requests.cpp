// The fault knob that completes isochronous start, stop and list requests later, from a DPC: a
// real bus driver may return STATUS_PENDING for them, and a caller must keep its IRP and IRB
// until the completion. One timer per bus serves the queue, so no request's memory holds a DPC.
#include "bus_private.h"
#include "ieee1394/emu/BusDriver.h"
#include "kernel/emu/Kernel.h"

namespace ieee1394 {

namespace {

constexpr ULONG kDeferredTag = PoolTag("IDfr");

struct DeferredRequest {
  LIST_ENTRY link;
  ULONGLONG due;  // interrupt time
  DevicePdo* pdo;
  PIRP irp;
  IrbHandler handler;
};

void carry_out(DeferredRequest* d) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(d->irp);
  auto* irb = static_cast<IRB*>(stack->Parameters.Others.Argument1);
  PDEVICE_OBJECT self = d->pdo->self;
  complete(d->irp, d->handler(*d->pdo, *irb));
  ObDereferenceObject(self);
  ExFreePool(d);
}

// The oldest request when it is due (or `all`), else null with the wait for it in `wait`.
DeferredRequest* take_due(BusFdo& fdo, bool all, LONGLONG& wait) {
  const ULONGLONG now = KeQueryInterruptTime();
  DeferredRequest* d = nullptr;
  wait = 0;
  KIRQL irql;
  KeAcquireSpinLock(&fdo.lock, &irql);
  if (!IsListEmpty(&fdo.deferred)) {
    auto* first = CONTAINING_RECORD(fdo.deferred.Flink, DeferredRequest, link);
    if (all || first->due <= now) {
      RemoveHeadList(&fdo.deferred);
      d = first;
    } else {
      wait = LONGLONG(first->due - now);
    }
  }
  KeReleaseSpinLock(&fdo.lock, irql);
  return d;
}

void arm(BusFdo& fdo, LONGLONG wait) {
  LARGE_INTEGER due;
  due.QuadPart = -wait;
  KeSetTimer(&fdo.deferred_timer, due, &fdo.deferred_dpc);
}

void deferred_dpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto& fdo = *static_cast<BusFdo*>(context);
  LONGLONG wait = 0;
  while (DeferredRequest* d = take_due(fdo, false, wait)) carry_out(d);
  if (wait > 0) arm(fdo, wait);
}

}  // namespace

void initialize_deferred_requests(BusFdo& fdo) {
  InitializeListHead(&fdo.deferred);
  KeInitializeTimer(&fdo.deferred_timer);
  KeInitializeDpc(&fdo.deferred_dpc, deferred_dpc, &fdo);
}

void finish_deferred_requests(BusFdo& fdo) {
  KeCancelTimer(&fdo.deferred_timer);
  LONGLONG wait = 0;
  while (DeferredRequest* d = take_due(fdo, true, wait)) carry_out(d);
}

bool isoch_request_deferred(const BusFdo& fdo, ULONG function) {
  if (fdo.isoch_request_delay.load() <= 0) return false;
  switch (function) {
    case REQUEST_ISOCH_TALK:
    case REQUEST_ISOCH_LISTEN:
    case REQUEST_ISOCH_STOP:
    case REQUEST_ISOCH_ATTACH_BUFFERS:
    case REQUEST_ISOCH_DETACH_BUFFERS:
      return true;
    default:
      return false;
  }
}

NTSTATUS defer_isoch_request(DevicePdo& pdo, PIRP irp, IrbHandler handler) {
  BusFdo& fdo = *pdo.bus;
  auto* d = static_cast<DeferredRequest*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(DeferredRequest), kDeferredTag));
  if (d == nullptr) return complete(irp, STATUS_INSUFFICIENT_RESOURCES);
  const LONGLONG delay = fdo.isoch_request_delay.load();
  d->due = KeQueryInterruptTime() + ULONGLONG(delay);
  d->pdo = &pdo;
  d->irp = irp;
  d->handler = handler;
  ObReferenceObject(pdo.self);  // the PDO outlives the request
  IoMarkIrpPending(irp);
  KIRQL irql;
  KeAcquireSpinLock(&fdo.lock, &irql);
  const bool first = IsListEmpty(&fdo.deferred);
  InsertTailList(&fdo.deferred, &d->link);
  KeReleaseSpinLock(&fdo.lock, irql);
  // A queue that was not empty has its timer set already (or its DPC sets it again).
  if (first) arm(fdo, delay);
  return STATUS_PENDING;
}

bool set_isoch_request_delay(kern::Kernel& kernel, int64_t delay_100ns) {
  PDEVICE_OBJECT device = referenced_bus_fdo(kernel);
  if (device == nullptr) return false;
  BusFdo* fdo = as_bus_fdo(device);
  if (fdo != nullptr) fdo->isoch_request_delay.store(delay_100ns);
  ObDereferenceObject(device);
  return fdo != nullptr;
}

}  // namespace ieee1394
