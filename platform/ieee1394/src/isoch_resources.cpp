// Bandwidth, channels and resources: the host's isochronous handles. Bandwidth and channels come
// from the bus's resource manager (the link); each handle the driver hands out is a pool record
// of its own, so one that a function driver never frees shows in the machine's leak report.
#include <cstdio>
#include <cstring>

#include "bus_private.h"

namespace ieee1394 {

namespace {

// Bandwidth is budgeted at S400: a slower packet holds the bus longer.
ULONG s400_bytes(ULONG bytes, ULONG speed) {
  // A mask naming more than one speed is budgeted at the fastest: S400 is tested first. Example:
  // 500 bytes cost 500 at S400, 1000 at S200, and 2000 at S100 or with no speed bit at all.
  if (speed & SPEED_FLAGS_400) return bytes;
  if (speed & SPEED_FLAGS_200) return 2 * bytes;
  return 4 * bytes;
}

// SPEED_FLAGS_FASTEST counts as S400. A mask with neither S400 nor S200, including 0, falls to
// S100, which s400_bytes then charges four times over.
ULONG selected_speed(ULONG speed) {
  if (speed & (SPEED_FLAGS_400 | SPEED_FLAGS_FASTEST)) return SPEED_FLAGS_400;
  if (speed & SPEED_FLAGS_200) return SPEED_FLAGS_200;
  return SPEED_FLAGS_100;
}

// Handles handed out are the records' own addresses, so a handle is matched by comparing addresses
// while walking the list, with the caller holding `bus.lock`. A handle that was never inserted, or
// was already removed, is only compared and never dereferenced.
template <typename Record>
Record* find_record(LIST_ENTRY& list, const void* handle) {
  for (LIST_ENTRY* e = list.Flink; e != &list; e = e->Flink) {
    Record* r = CONTAINING_RECORD(e, Record, link);
    if (r == handle) return r;
  }
  return nullptr;
}

// `scratch` is null for a listen record because allocation zeroes the record, so this frees only
// what allocation took.
void free_resource_record(IsochResource* r) {
  if (r->scratch != nullptr) ExFreePoolWithTag(r->scratch, kResourceTag);
  ExFreePoolWithTag(r, kResourceTag);
}

}  // namespace

IsochResource* find_resource(IsochBus& bus, DevicePdo& pdo, HANDLE handle) {
  IsochResource* r = find_record<IsochResource>(bus.resources, handle);
  // A handle that exists but belongs to another PDO answers null, just like an unknown one, so no
  // device can free another's resource.
  return r != nullptr && r->owner == &pdo ? r : nullptr;
}

// ---- bandwidth ---------------------------------------------------------------------------------

NTSTATUS isoch_allocate_bandwidth(DevicePdo& pdo, ISOCH_ALLOCATE_BANDWIDTH& r) {
  IsochBus& bus = pdo.bus->isoch;
  if (bus.link == nullptr) return STATUS_NOT_SUPPORTED;
  // Rejected before anything is allocated or asked of the link.
  if (r.nMaxBytesPerFrameRequested == 0) return STATUS_INVALID_PARAMETER;
  const ULONG speed = selected_speed(r.fulSpeed);
  const ULONG bytes = s400_bytes(r.nMaxBytesPerFrameRequested, speed);
  // The record is taken before the link is asked, so a pool failure returns with no bandwidth
  // granted and nothing to give back.
  auto* record = static_cast<IsochBandwidth*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(IsochBandwidth), kBandwidthTag));
  if (record == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  uint32_t remaining = 0;
  // The link is asked outside the lock. On refusal the caller still learns how much the link says
  // remains.
  if (!bus.link->allocate_bandwidth(bytes, &remaining)) {
    ExFreePoolWithTag(record, kBandwidthTag);
    r.BytesPerFrameAvailable = remaining;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  record->bytes = bytes;
  KIRQL irql;
  KeAcquireSpinLock(&bus.lock, &irql);
  InsertTailList(&bus.bandwidths, &record->link);
  KeReleaseSpinLock(&bus.lock, irql);
  // The record is on the bus's list before its handle is handed out, so a free that races with the
  // return already finds it.
  r.hBandwidth = record;
  r.BytesPerFrameAvailable = remaining;
  r.SpeedSelected = speed;
  // The scaled figure: for example, 300 bytes requested at S200 reports and holds 600.
  r.nBandwidthUnitsRequired = bytes;
  return STATUS_SUCCESS;
}

// Without a link no bandwidth record is ever inserted, so the lookup fails before `bus.link` is
// touched.
NTSTATUS isoch_free_bandwidth(DevicePdo& pdo, ISOCH_FREE_BANDWIDTH& r) {
  IsochBus& bus = pdo.bus->isoch;
  KIRQL irql;
  KeAcquireSpinLock(&bus.lock, &irql);
  IsochBandwidth* record = find_record<IsochBandwidth>(bus.bandwidths, r.hBandwidth);
  // Unlinking under the lock makes a second free of the same handle find nothing and fail with
  // STATUS_INVALID_PARAMETER.
  if (record != nullptr) RemoveEntryList(&record->link);
  KeReleaseSpinLock(&bus.lock, irql);
  if (record == nullptr) return STATUS_INVALID_PARAMETER;
  // The link is called only after the lock has been dropped, as in allocation.
  bus.link->free_bandwidth(record->bytes);
  ExFreePoolWithTag(record, kBandwidthTag);
  return STATUS_SUCCESS;
}

// ---- channels ----------------------------------------------------------------------------------

NTSTATUS isoch_allocate_channel(DevicePdo& pdo, ISOCH_ALLOCATE_CHANNEL& r) {
  IsochBus& bus = pdo.bus->isoch;
  if (bus.link == nullptr) return STATUS_NOT_SUPPORTED;
  // Any other number from 0 to kIsochChannels - 1 is passed through as the channel wanted.
  if (r.nRequestedChannel != ISOCH_ANY_CHANNEL && r.nRequestedChannel >= kIsochChannels)
    return STATUS_INVALID_PARAMETER;
  auto* record = static_cast<IsochChannelRecord*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(IsochChannelRecord), kChannelTag));
  if (record == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  uint32_t channel = 0;
  uint64_t available = 0;
  // The request's "any channel" value becomes the link's own.
  const uint32_t requested =
      r.nRequestedChannel == ISOCH_ANY_CHANNEL ? kIsochAnyChannel : r.nRequestedChannel;
  const bool granted = bus.link->allocate_channel(requested, &channel, &available);
  // Reported whether or not a channel was granted.
  r.ChannelsAvailable.QuadPart = LONGLONG(available);
  if (!granted) {
    ExFreePoolWithTag(record, kChannelTag);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  record->channel = channel;
  KIRQL irql;
  KeAcquireSpinLock(&bus.lock, &irql);
  InsertTailList(&bus.channels, &record->link);
  KeReleaseSpinLock(&bus.lock, irql);
  r.Channel = channel;
  return STATUS_SUCCESS;
}

NTSTATUS isoch_free_channel(DevicePdo& pdo, ISOCH_FREE_CHANNEL& r) {
  IsochBus& bus = pdo.bus->isoch;
  IsochChannelRecord* record = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&bus.lock, &irql);
  // Lookup is by channel number, not by handle; the loop stops at the first record whose number
  // matches.
  for (LIST_ENTRY* e = bus.channels.Flink; e != &bus.channels && record == nullptr; e = e->Flink)
    if (CONTAINING_RECORD(e, IsochChannelRecord, link)->channel == r.nChannel)
      record = CONTAINING_RECORD(e, IsochChannelRecord, link);
  if (record != nullptr) RemoveEntryList(&record->link);
  KeReleaseSpinLock(&bus.lock, irql);
  if (record == nullptr) return STATUS_INVALID_PARAMETER;  // not one the host holds
  bus.link->free_channel(record->channel);
  ExFreePoolWithTag(record, kChannelTag);
  return STATUS_SUCCESS;
}

// ---- resources ---------------------------------------------------------------------------------

NTSTATUS isoch_allocate_resources(DevicePdo& pdo, ISOCH_ALLOCATE_RESOURCES& r) {
  IsochBus& bus = pdo.bus->isoch;
  if (bus.link == nullptr) return STATUS_NOT_SUPPORTED;
  // Both direction flags, or neither, fail the `talk == listen` test below.
  const bool talk = (r.fulFlags & RESOURCE_USED_IN_TALKING) != 0;
  const bool listen = (r.fulFlags & RESOURCE_USED_IN_LISTENING) != 0;
  // One direction per resource; a packet never exceeds what S400 carries.
  if (talk == listen || r.nChannel >= kIsochChannels || r.nMaxBytesPerFrame == 0 ||
      r.nMaxBytesPerFrame > kIsochMaxPayloadBytes)
    return STATUS_INVALID_PARAMETER;
  // Allowed sizes run from 1 to kIsochMaxPayloadBytes (4160). The buffer counts and sizes are
  // stored as given.
  auto* record = static_cast<IsochResource*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(IsochResource), kResourceTag));
  if (record == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Zeroing leaves the new record with no lists (`head` and `tail` null), a null `scratch` for a
  // listener, and cursors at 0.
  std::memset(record, 0, sizeof *record);
  record->owner = &pdo;
  record->flags = r.fulFlags;
  record->speed = selected_speed(r.fulSpeed);
  record->channel = r.nChannel;
  record->max_bytes_per_frame = r.nMaxBytesPerFrame;
  record->buffers = r.nNumberOfBuffers;
  record->max_buffer_size = r.nMaxBufferSize;
  record->quadlets_to_strip = r.nQuadletsToStrip;
  record->talk = talk;
  record->state = ResourceState::kIdle;
  if (talk) {
    // Room for the CIP header's two quadlets ahead of the payload: for example, 8 + 4160 = 4168
    // bytes at the largest frame.
    record->scratch = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(NonPagedPool, 8 + r.nMaxBytesPerFrame, kResourceTag));
    if (record->scratch == nullptr) {
      ExFreePoolWithTag(record, kResourceTag);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  KIRQL irql;
  KeAcquireSpinLock(&bus.lock, &irql);
  InsertTailList(&bus.resources, &record->link);
  KeReleaseSpinLock(&bus.lock, irql);
  // The handle is the record's address, which find_resource matches.
  r.hResource = record;
  return STATUS_SUCCESS;
}

// A resource is freed only when idle with no list attached. Otherwise it stays listed and the
// caller gets STATUS_INVALID_DEVICE_STATE.
NTSTATUS isoch_free_resources(DevicePdo& pdo, ISOCH_FREE_RESOURCES& r) {
  IsochBus& bus = pdo.bus->isoch;
  KIRQL irql;
  KeAcquireSpinLock(&bus.lock, &irql);
  IsochResource* record = find_resource(bus, pdo, r.hResource);
  NTSTATUS status = STATUS_SUCCESS;
  if (record == nullptr)
    status = STATUS_INVALID_PARAMETER;
  else if (record->state != ResourceState::kIdle || record->head != nullptr)
    status = STATUS_INVALID_DEVICE_STATE;  // stop it and detach its lists first
  else
    RemoveEntryList(&record->link);
  KeReleaseSpinLock(&bus.lock, irql);
  // The memory is released outside the lock, after the record can no longer be found.
  if (NT_SUCCESS(status)) free_resource_record(record);
  return status;
}

// ---- what a function driver left behind -------------------------------------------------------

void isoch_drop_leftovers(BusFdo& fdo, DevicePdo* owner) {
  // The leftover records are unlinked but never freed, so their pool tags stay allocated and show
  // in the leak report.
  IsochBus& bus = fdo.isoch;
  ULONG resources = 0, bandwidth = 0, channels = 0;
  KIRQL irql;
  KeAcquireSpinLock(&bus.lock, &irql);
  // The next entry is read before the current one may be unlinked, so the walk survives removal.
  for (LIST_ENTRY* e = bus.resources.Flink; e != &bus.resources;) {
    IsochResource* r = CONTAINING_RECORD(e, IsochResource, link);
    e = e->Flink;
    if (owner != nullptr && r->owner != owner) continue;
    // `active` counts waiting and running resources, so each one leaving that state takes one off.
    if (r->state != ResourceState::kIdle) --bus.active;
    r->state = ResourceState::kIdle;
    r->head = r->tail = nullptr;  // the lists are the driver's; they are never completed now
    RemoveEntryList(&r->link);
    ++resources;
  }
  // Bandwidth and channel records carry no owner, so they are dropped only when the whole bus
  // goes. They are unlinked without calling the link.
  if (owner == nullptr) {
    while (!IsListEmpty(&bus.bandwidths)) {
      RemoveHeadList(&bus.bandwidths);
      ++bandwidth;
    }
    while (!IsListEmpty(&bus.channels)) {
      RemoveHeadList(&bus.channels);
      ++channels;
    }
  }
  KeReleaseSpinLock(&bus.lock, irql);
  // A completion already under way finishes before the records are left to the leak check.
  if (resources != 0 && KeGetCurrentIrql() == PASSIVE_LEVEL) KeFlushQueuedDpcs();
  // Nothing is printed when nothing was left behind.
  if (resources + bandwidth + channels != 0)
    std::fprintf(stderr,
                 "1394 bus: %lu isochronous resource(s), %lu bandwidth and %lu channel handle(s) "
                 "still allocated when their %s went; reported as leaks\n",
                 static_cast<unsigned long>(resources), static_cast<unsigned long>(bandwidth),
                 static_cast<unsigned long>(channels), owner != nullptr ? "device" : "bus");
}

}  // namespace ieee1394
