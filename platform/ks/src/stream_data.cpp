// Data requests of a pin: sent to the minidriver at PASSIVE_LEVEL, completed by it at any IRQL
// up to DISPATCH_LEVEL (possibly under its own locks), and handed to the caller's routine
// later by one delivery work item per pin, in completion order.
#include <cstring>

#include "kernel/emu/Kernel.h"
#include "stream_device.h"

namespace ks::stream {

namespace {

// Called with the pin's lock held.
void idle_update(Pin& pin) {
  // Idle is signalled only when nothing is pending, none are waiting for their routine, and no
  // delivery is in progress.
  if (pin.pending_count == 0 && pin.completed_count == 0 && !pin.delivering)
    KeSetEvent(&pin.idle, IO_NO_INCREMENT, FALSE);
}

}  // namespace

// Takes one completed request at a time under the lock and runs its routine outside the lock, so
// the routine may block or send more data. delivering is cleared only when the list is found empty
// under the lock. A completion arriving meanwhile is therefore either picked up by this loop or
// queues a new work item.
void data_deliver(PVOID context) {
  Pin& pin = *static_cast<Pin*>(context);
  for (;;) {
    Request* request = nullptr;
    {
      KSpinLockGuard guard(pin.lock);
      if (IsListEmpty(&pin.completed)) {
        pin.delivering = false;
        idle_update(pin);
        return;
      }
      request = CONTAINING_RECORD(RemoveHeadList(&pin.completed), Request, link);
      --pin.completed_count;
    }
    // Captured before the routine runs; request_release below may free the request.
    const DataCompletion done{request->srb.Status, request->srb.CommandData.DataBufferArray,
                              request->srb.NumberOfBuffers, request->order};
    request->routine(request->context, done);
    request_release(*request);
  }
}

namespace {

// The id is the request's address as pin_data handed it out. Only the pending list is searched, so
// an id that has already completed yields null.
Request* pending_request(Pin& pin, ULONG_PTR id) {
  for (PLIST_ENTRY e = pin.pending.Flink; e != &pin.pending; e = e->Flink) {
    Request* r = CONTAINING_RECORD(e, Request, link);
    if (reinterpret_cast<ULONG_PTR>(r) == id) return r;
  }
  return nullptr;
}

// The extra reference taken under the lock keeps the request alive while the handler runs outside
// the lock, even if the minidriver completes it and delivery drops the list's reference meanwhile.
// Returns FALSE when the request is no longer pending.
BOOLEAN at_dispatch(PinInstance* instance, ULONG_PTR id, bool cancel) {
  auto* pin = reinterpret_cast<Pin*>(instance);
  if (pin == nullptr || pin->magic != Pin::kMagic)
    kern::verifier_stop("stream class: cancel or time-out on a foreign pin");
  if (KeGetCurrentIrql() > DISPATCH_LEVEL)
    kern::verifier_stop("stream class: cancel or time-out above DISPATCH_LEVEL");
  Request* request = nullptr;
  {
    KSpinLockGuard guard(pin->lock);
    request = pending_request(*pin, id);
    if (request == nullptr) return FALSE;
    InterlockedIncrement(&request->references);
  }
  const HW_INITIALIZATION_DATA& init = pin->device->init;
  KIRQL old_irql;
  KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
  if (cancel) {
    if (init.HwCancelPacket != nullptr) init.HwCancelPacket(&request->srb);
  } else if (init.HwRequestTimeoutHandler != nullptr) {
    init.HwRequestTimeoutHandler(&request->srb);
  }
  KeLowerIrql(old_irql);
  request_release(*request);
  return TRUE;
}

}  // namespace

void request_release(Request& request) {
  if (InterlockedDecrement(&request.references) == 0) request_free(&request);
}

// Moves the request from pending to completed and stamps it with the pin's next order number, so
// routines run in completion order. A work item is queued only when none is already delivering.
void data_completed(Request& request) {
  Pin& pin = *request.pin;
  KSpinLockGuard guard(pin.lock);
  RemoveEntryList(&request.link);
  --pin.pending_count;
  request.order = ++pin.order;
  InsertTailList(&pin.completed, &request.link);
  ++pin.completed_count;
  if (!pin.delivering) {
    pin.delivering = true;
    ExQueueWorkItem(&pin.delivery, DelayedWorkQueue);
  }
}

}  // namespace ks::stream

namespace ks {

using stream::Pin;
using stream::Request;

// Once the request reaches the minidriver this returns STATUS_PENDING, and the result arrives only
// through routine. Bytes to transfer are the sum of DataUsed for a write or FrameExtent for a
// read, clamped to 32 bits. For example, reads of 0x80000000 and 0x90000000 bytes give 0xFFFFFFFF.
NTSTATUS pin_data(PinInstance* instance, bool write, PKSSTREAM_HEADER headers, ULONG count,
                  DataCompletionRoutine routine, PVOID context, ULONG_PTR* id) {
  auto* pin = reinterpret_cast<Pin*>(instance);
  if (pin == nullptr || pin->magic != Pin::kMagic)
    kern::verifier_stop("pin_data: not a pin of the stream class");
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) kern::verifier_stop("pin_data above PASSIVE_LEVEL");
  if (headers == nullptr || count == 0 || routine == nullptr) return STATUS_INVALID_PARAMETER;
  PHW_STREAM_OBJECT stream = stream::stream_of(*pin);
  if (stream->ReceiveDataPacket == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  Request* request =
      stream::request_new(*pin->device, write ? SRB_WRITE_DATA : SRB_READ_DATA, stream);
  if (request == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  HW_STREAM_REQUEST_BLOCK& srb = request->srb;
  srb.CommandData.DataBufferArray = headers;
  srb.NumberOfBuffers = count;
  uint64_t bytes = 0;
  for (ULONG i = 0; i < count; ++i) bytes += write ? headers[i].DataUsed : headers[i].FrameExtent;
  srb.NumberOfBytesToTransfer = bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : ULONG(bytes);
  request->pin = pin;
  request->routine = routine;
  request->context = context;
  request->references = 2;  // the pin's lists, and this call until the minidriver returns
  {
    KSpinLockGuard guard(pin->lock);
    // Checked under the lock so that a close marking the pin cannot miss a request added to
    // pending.
    if (pin->closing || !stream::pin_is_open(*pin)) {
      guard.unlock();
      stream::request_free(request);
      return STATUS_DEVICE_NOT_READY;
    }
    InsertTailList(&pin->pending, &request->link);
    ++pin->pending_count;
    KeResetEvent(&pin->idle);
  }
  // Written before the minidriver sees the request, so the id is in place even if the request
  // completes at once.
  if (id != nullptr) *id = reinterpret_cast<ULONG_PTR>(request);
  stream->ReceiveDataPacket(&srb);
  // On return, the minidriver must have completed the request or left it pending; any other status
  // is a verifier stop.
  if (__atomic_load_n(&request->completions, __ATOMIC_ACQUIRE) == 0 && srb.Status != STATUS_PENDING)
    kern::verifier_stop("stream class: data request 0x%x returned with status 0x%08x, neither "
                        "completed nor pending",
                        unsigned(srb.Command), unsigned(srb.Status));
  // Drops this call's reference; the lists' reference stays until delivery has run the routine.
  stream::request_release(*request);
  return STATUS_PENDING;
}

BOOLEAN pin_cancel(PinInstance* pin, ULONG_PTR request) {
  return stream::at_dispatch(pin, request, true);
}

BOOLEAN pin_time_out(PinInstance* pin, ULONG_PTR request) {
  return stream::at_dispatch(pin, request, false);
}

// A snapshot only: requests that are completed but not yet delivered are not counted.
ULONG pin_pending(PinInstance* instance) {
  auto* pin = reinterpret_cast<Pin*>(instance);
  KSpinLockGuard guard(pin->lock);
  return pin->pending_count;
}

}  // namespace ks
