// The transfer object of a stream: the bus driver below it, the stream's resource, and the
// request blocks that carry ATTACH_BUFFERS at DISPATCH_LEVEL without allocating. Its three
// operations are the data completion (one call per completed list), start done and stop done.
#pragma once

#include "IsochStream.h"
#include "SystemObject.h"

namespace orvane {

constexpr ULONG kTransferRequestBlocks = 4;

struct IsochTransfer;

// Busy from the request until its completion: a request the bus driver left pending keeps its
// IRP and IRB. A caller at PASSIVE_LEVEL waits for `done`; at DISPATCH_LEVEL the completion
// gives the block back.
struct IsochRequestBlock {
  PIRP irp;
  IRB irb;
  bool busy;
  bool waited;  // the caller waits for the completion
  KEVENT done;
  IsochTransfer* transfer;
  ULONG list_index;
};

struct IsochTransfer {
  PDEVICE_OBJECT lower;
  HANDLE resource;
  SystemObject* sys;
  IsochStream* stream;
  KSPIN_LOCK lock;  // the request blocks and the lists' attached flags
  UCHAR* attached;  // per list of the stream
  IsochRequestBlock blocks[kTransferRequestBlocks];
  // Operations, in this order.
  void (*data_completion)(IsochTransfer& transfer, NTSTATUS status, IsochList& list);
  void (*start_done)(IsochTransfer& transfer, NTSTATUS status);
  void (*stop_done)(IsochTransfer& transfer, NTSTATUS status);
};

// Null when memory runs out. `lists` is the stream's list count.
IsochTransfer* transfer_create(PDEVICE_OBJECT lower, HANDLE resource, SystemObject& sys,
                               IsochStream& stream, ULONG lists);
void transfer_delete(IsochTransfer* transfer);

// ATTACH_BUFFERS of one list (any IRQL up to DISPATCH_LEVEL), DETACH_BUFFERS (PASSIVE_LEVEL).
// At PASSIVE_LEVEL each returns the request's final status; at DISPATCH_LEVEL an attach the bus
// driver leaves pending returns STATUS_PENDING, and its completion unmarks a list it refused.
NTSTATUS transfer_attach(IsochTransfer& transfer, IsochList& list);
NTSTATUS transfer_detach(IsochTransfer& transfer, IsochList& list);
// Detaches whatever is still attached, trying a refused list again (kTransferAttempts in all);
// false when the bus driver still holds some list.
constexpr ULONG kTransferAttempts = 3;
bool transfer_detach_all(IsochTransfer& transfer);
// TALK or LISTEN on `start` (32-bit cycle time), then STOP (PASSIVE_LEVEL: they wait for a
// pending request); each reports through start_done or stop_done and returns the request's final
// status.
NTSTATUS transfer_start(IsochTransfer& transfer, bool talk, ULONG start);
NTSTATUS transfer_stop(IsochTransfer& transfer);

// The completion routine every list carries on its last descriptor.
void transfer_list_done(PVOID transfer, PVOID list);

}  // namespace orvane
