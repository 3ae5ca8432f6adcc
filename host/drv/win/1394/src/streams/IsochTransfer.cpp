// The transfer object: requests to the bus driver for one stream. Attaching runs in completion
// routines, so its request blocks (an IRP and an IRB each) are made once at creation and reused;
// every request keeps its IRP and IRB until the bus driver completes it, pending or not.
#include "IsochTransfer.h"

#include <cstring>

#include "Bus1394.h"
#include "IsochStreamInternal.h"

namespace orvane {

namespace {

void set_attached(IsochTransfer& t, ULONG list, bool attached);
void give_block(IsochTransfer& t, IsochRequestBlock* b);

// The block's request is back: its waiter wakes, or, when nobody waits (DISPATCH_LEVEL), the
// block goes back here and a refused attach unmarks its list.
NTSTATUS block_done(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* b = static_cast<IsochRequestBlock*>(context);
  if (b->waited) {
    KeSetEvent(&b->done, IO_NO_INCREMENT, FALSE);
  } else {
    IsochTransfer& t = *b->transfer;
    if (b->irb.FunctionNumber == REQUEST_ISOCH_ATTACH_BUFFERS && !NT_SUCCESS(irp->IoStatus.Status))
      set_attached(t, b->list_index, false);
    give_block(t, b);
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the block's IRB down on its driver-owned IRP. At PASSIVE_LEVEL it waits for a pending
// request and gives the block back with its final status; above, the block belongs to the
// request from here on.
NTSTATUS call_lower(PDEVICE_OBJECT lower, IsochRequestBlock& b) {
  PIRP irp = b.irp;
  IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_1394_CLASS;
  next->Parameters.Others.Argument1 = &b.irb;
  // Decided before the call: without a waiter the block may be reused once the call is sent.
  const bool wait = KeGetCurrentIrql() == PASSIVE_LEVEL;
  b.waited = wait;
  KeClearEvent(&b.done);
  IoSetCompletionRoutine(irp, block_done, &b, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(lower, irp);
  if (!wait) return status;
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&b.done, Executive, KernelMode, FALSE, nullptr);
    status = irp->IoStatus.Status;
  }
  give_block(*b.transfer, &b);
  return status;
}

IsochRequestBlock* take_block(IsochTransfer& t) {
  KIRQL irql;
  KeAcquireSpinLock(&t.lock, &irql);
  IsochRequestBlock* found = nullptr;
  for (IsochRequestBlock& b : t.blocks)
    if (!b.busy && found == nullptr) {
      b.busy = true;
      found = &b;
    }
  KeReleaseSpinLock(&t.lock, irql);
  return found;
}

void give_block(IsochTransfer& t, IsochRequestBlock* b) {
  KIRQL irql;
  KeAcquireSpinLock(&t.lock, &irql);
  b->busy = false;
  KeReleaseSpinLock(&t.lock, irql);
}

void set_attached(IsochTransfer& t, ULONG list, bool attached) {
  KIRQL irql;
  KeAcquireSpinLock(&t.lock, &irql);
  t.attached[list] = attached ? 1 : 0;
  KeReleaseSpinLock(&t.lock, irql);
}

NTSTATUS list_request(IsochTransfer& t, IsochList& list, ULONG function) {
  IsochRequestBlock* b = take_block(t);
  if (b == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(&b->irb, 0, sizeof b->irb);
  b->irb.FunctionNumber = function;
  // ATTACH and DETACH carry the same three fields.
  b->irb.u.IsochAttachBuffers = {t.resource, list.count, list.descriptors};
  b->list_index = list.index;
  return call_lower(t.lower, *b);
}

// A start or stop under way: the caller's IRB and the event its completion sets.
struct StreamRequest {
  IsochTransfer* transfer;
  void (*report)(IsochTransfer& transfer, NTSTATUS status);
  KEVENT done;
};

NTSTATUS stream_request_done(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* r = static_cast<StreamRequest*>(context);
  r->report(*r->transfer, irp->IoStatus.Status);
  KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// TALK, LISTEN or STOP on a fresh IRP whose completion reports to the stream. The IRP and the
// IRB stay until the bus driver completes the request, so a pending one is waited for
// (PASSIVE_LEVEL only).
NTSTATUS run_request(IsochTransfer& t, IRB& irb,
                     void (*report)(IsochTransfer& transfer, NTSTATUS status)) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_INVALID_DEVICE_STATE;
  PIRP irp = IoAllocateIrp(t.lower->StackSize, FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  StreamRequest request{&t, report, {}};
  KeInitializeEvent(&request.done, NotificationEvent, FALSE);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_1394_CLASS;
  next->Parameters.Others.Argument1 = &irb;
  IoSetCompletionRoutine(irp, stream_request_done, &request, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(t.lower, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&request.done, Executive, KernelMode, FALSE, nullptr);
    status = irp->IoStatus.Status;
  }
  IoFreeIrp(irp);
  return status;
}

}  // namespace

IsochTransfer* transfer_create(PDEVICE_OBJECT lower, HANDLE resource, SystemObject& sys,
                               IsochStream& stream, ULONG lists) {
  auto* t = static_cast<IsochTransfer*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(IsochTransfer), kStreamTag));
  if (t == nullptr) return nullptr;
  std::memset(t, 0, sizeof *t);
  t->lower = lower;
  t->resource = resource;
  t->sys = &sys;
  t->stream = &stream;
  KeInitializeSpinLock(&t->lock);
  t->attached = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, lists + 1, kStreamTag));
  bool complete = t->attached != nullptr;
  if (complete) std::memset(t->attached, 0, lists + 1);
  for (IsochRequestBlock& b : t->blocks) {
    if (!complete) break;
    b.irp = IoAllocateIrp(lower->StackSize, FALSE);
    b.transfer = t;
    KeInitializeEvent(&b.done, NotificationEvent, FALSE);
    complete = b.irp != nullptr;
  }
  if (!complete) {
    transfer_delete(t);
    return nullptr;
  }
  return t;
}

void transfer_delete(IsochTransfer* t) {
  if (t == nullptr) return;
  for (IsochRequestBlock& b : t->blocks)
    if (b.irp != nullptr) IoFreeIrp(b.irp);
  if (t->attached != nullptr) ExFreePool(t->attached);
  ExFreePool(t);
}

NTSTATUS transfer_attach(IsochTransfer& t, IsochList& list) {
  // Marked first: the list may complete before the request has even returned.
  set_attached(t, list.index, true);
  const NTSTATUS status = list_request(t, list, REQUEST_ISOCH_ATTACH_BUFFERS);
  if (!NT_SUCCESS(status)) set_attached(t, list.index, false);
  return status;
}

NTSTATUS transfer_detach(IsochTransfer& t, IsochList& list) {
  const NTSTATUS status = list_request(t, list, REQUEST_ISOCH_DETACH_BUFFERS);
  // A list the bus driver still holds stays marked: its memory must not go.
  if (NT_SUCCESS(status)) set_attached(t, list.index, false);
  return status;
}

bool transfer_detach_all(IsochTransfer& t) {
  IsochStream& s = *t.stream;
  bool all = true;
  for (ULONG i = 0; i < s.list_count; ++i) {
    bool attached = true;
    for (ULONG attempt = 0; attached && attempt < kTransferAttempts; ++attempt) {
      KIRQL irql;
      KeAcquireSpinLock(&t.lock, &irql);
      attached = t.attached[i] != 0;
      KeReleaseSpinLock(&t.lock, irql);
      if (attached) attached = !NT_SUCCESS(transfer_detach(t, s.lists[i]));
    }
    all &= !attached;
  }
  return all;
}

NTSTATUS transfer_start(IsochTransfer& t, bool talk, ULONG start) {
  IRB irb;
  std::memset(&irb, 0, sizeof irb);
  irb.FunctionNumber = talk ? REQUEST_ISOCH_TALK : REQUEST_ISOCH_LISTEN;
  if (talk) {
    irb.u.IsochTalk.hResource = t.resource;
    irb.u.IsochTalk.StartTime = cycle_time_from(start);
  } else {
    irb.u.IsochListen.hResource = t.resource;
    irb.u.IsochListen.StartTime = cycle_time_from(start);
  }
  return run_request(t, irb, t.start_done);
}

NTSTATUS transfer_stop(IsochTransfer& t) {
  IRB irb;
  std::memset(&irb, 0, sizeof irb);
  irb.FunctionNumber = REQUEST_ISOCH_STOP;
  irb.u.IsochStop.hResource = t.resource;
  return run_request(t, irb, t.stop_done);
}

void transfer_list_done(PVOID transfer, PVOID list_context) {
  auto* t = static_cast<IsochTransfer*>(transfer);
  auto* list = static_cast<IsochList*>(list_context);
  set_attached(*t, list->index, false);
  t->data_completion(*t, list->descriptors[list->count - 1].status, *list);
}

}  // namespace orvane
