// The two tables of stream objects: lookup, destroy, and the walks that stop or destroy them all.
#include "IsochStreamInternal.h"
#include "Staging.h"

namespace orvane {

IsochStream* isoch_stream_at(const SystemObject& sys, ULONG index, ULONG kind) {
  if (index >= kStreams) return nullptr;
  if (kind == kStreamTalk) return sys.streams[index];
  if (kind == kStreamListen) return sys.streams[kStreams + index];
  return nullptr;
}

ULONG isoch_stream_find(const SystemObject& sys, ULONG slot, ULONG entry, ULONG kind) {
  for (ULONG i = 0; i < kStreams; ++i) {
    const IsochStream* s = isoch_stream_at(sys, i, kind);
    if (s == nullptr || (s->slot == slot && s->entry == entry)) return i;
  }
  return kStreamNone;
}

bool isoch_streams_running(const SystemObject& sys) {
  for (const IsochStream* s : sys.streams)
    if (s != nullptr && s->started) return true;
  return false;
}

// A stopped stream goes whatever its device's state: a disabled or failed device's streams
// would otherwise stay allocated with nothing left to free them. A started one goes only when
// its device is gone: nothing else would ever free it, and its device object is about to go.
NTSTATUS isoch_stream_destroy(SystemObject& sys, ULONG index, ULONG kind) {
  IsochStream* s = isoch_stream_at(sys, index, kind);
  if (s == nullptr) return STATUS_SUCCESS;
  const DEVICE_RECORD& record = sys.devices[s->slot];
  PDEVICE_OBJECT lower = s->transfer != nullptr ? s->transfer->lower : record.target;
  // The slot emptied or taken by another device: the bus driver dropped this stream's side.
  if (lower != record.target) lower = nullptr;
  const bool gone = lower == nullptr || record.state == kDeviceStateRemoved;
  if (s->started) {
    if (!gone) return STATUS_SUCCESS;
    for (ULONG attempt = 0; attempt < kTransferAttempts && s->started && lower != nullptr;
         ++attempt)
      isoch_stream_stop(sys, index, kind);
    s->started = 0;
  }
  KeCancelTimer(&s->watchdog);
  KeFlushQueuedDpcs();  // its procedure may be running
  if (!stream_release(*s, lower)) return STATUS_UNSUCCESSFUL;
  sys.streams[(kind == kStreamTalk ? 0 : kStreams) + index] = nullptr;
  staging_stream_free(*s);
  ExFreePool(s);
  return STATUS_SUCCESS;
}

namespace {

// Every entry of both tables, talk first; the slot of the first failure, kDevices when none.
template <typename Operation>
ULONG for_all(SystemObject& sys, Operation&& operation) {
  ULONG failed = kDevices;
  for (ULONG kind : {kStreamTalk, kStreamListen})
    for (ULONG i = 0; i < kStreams; ++i) {
      IsochStream* s = isoch_stream_at(sys, i, kind);
      if (s == nullptr) continue;
      const ULONG slot = s->slot;
      if (!NT_SUCCESS(operation(i, kind)) && failed == kDevices) failed = slot;
    }
  return failed;
}

}  // namespace

ULONG isoch_streams_stop_all(SystemObject& sys) {
  isoch_streams_quiesce(sys);
  return for_all(sys, [&](ULONG i, ULONG kind) { return isoch_stream_stop(sys, i, kind); });
}

ULONG isoch_streams_destroy_all(SystemObject& sys) {
  isoch_streams_quiesce(sys);
  return for_all(sys, [&](ULONG i, ULONG kind) { return isoch_stream_destroy(sys, i, kind); });
}

}  // namespace orvane
