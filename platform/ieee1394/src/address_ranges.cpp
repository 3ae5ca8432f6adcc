// Ranges of the host's address space that devices read and write: handed out by
// ALLOCATE_ADDRESS_RANGE, backed by the caller's MDL, reported one access at a time to the
// caller's callback from a DPC, never after FREE_ADDRESS_RANGE has returned. They live until
// freed, bus resets included; one still allocated when its device's PDO goes is a leak of the
// function driver, and it is reported as one.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

#include "bus_private.h"

namespace ieee1394 {

namespace {

// The range records' own tag, so that a range left behind shows as itself in the leak report.
constexpr ULONG kRangeTag = PoolTag("ARng");

// Where ranges are handed out, and their spacing.
constexpr uint64_t kRangeBase = 0x0001'0000'0000;
constexpr uint64_t kRangeSpacing = 16;

bool overlaps(const AddressRange& r, uint64_t offset, uint64_t length) {
  return offset < r.offset + r.length && r.offset < offset + length;
}

// With the lock held.
AddressRange* find_range(BusFdo& fdo, uint64_t offset, uint64_t length) {
  for (LIST_ENTRY* e = fdo.ranges.Flink; e != &fdo.ranges; e = e->Flink) {
    AddressRange* r = CONTAINING_RECORD(e, AddressRange, link);
    if (offset >= r->offset && offset + length <= r->offset + r->length) return r;
  }
  return nullptr;
}

// A device's write lands as whole quadlets, each one aligned store, so the owner reading its
// buffer at any moment sees either the old quadlet or the new one, never a mix.
void store_quadlets(PUCHAR to, const UCHAR* from, ULONG length) {
  if (reinterpret_cast<uintptr_t>(to) % alignof(uint32_t) != 0) {
    std::memcpy(to, from, length);  // the caller's buffer is not aligned: no better store exists
    return;
  }
  for (ULONG i = 0; i + 4 <= length; i += 4) {
    uint32_t quadlet;
    std::memcpy(&quadlet, from + i, 4);
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(to + i))
        .store(quadlet, std::memory_order_release);
  }
}

// With the lock held: some access to `range` still waits for the DPC.
bool has_pending(BusFdo& fdo, const AddressRange* range) {
  for (LIST_ENTRY* e = fdo.pending.Flink; e != &fdo.pending; e = e->Flink)
    if (CONTAINING_RECORD(e, PendingAccess, link)->range == range) return true;
  return false;
}

// With the lock held: a read answers what the range will hold once the writes queued before it
// have landed, as if each access were handled in the order it came off the wire.
void overlay_pending_writes(BusFdo& fdo, const AddressRange* range, ULONG at,
                            std::span<uint8_t> data) {
  for (LIST_ENTRY* e = fdo.pending.Flink; e != &fdo.pending; e = e->Flink) {
    const PendingAccess* p = CONTAINING_RECORD(e, PendingAccess, link);
    if (p->range != range || p->kind != NOTIFY_FLAGS_AFTER_WRITE) continue;
    const ULONG lo = std::max(at, p->offset);
    const ULONG hi = std::min(at + ULONG(data.size()), p->offset + p->length);
    if (lo < hi) std::memcpy(data.data() + (lo - at), p->data + (lo - p->offset), hi - lo);
  }
}

// Reports queued accesses in order. A write reaches the range's buffer just before its own
// callback, so each callback sees the value that access wrote, and the next write to the range
// is stored only after that callback has returned.
void access_dpc(PKDPC, PVOID context, PVOID, PVOID) {
  BusFdo& fdo = *static_cast<BusFdo*>(context);
  for (;;) {
    KeAcquireSpinLockAtDpcLevel(&fdo.lock);
    if (IsListEmpty(&fdo.pending)) {
      KeReleaseSpinLockFromDpcLevel(&fdo.lock);
      return;
    }
    auto* access = CONTAINING_RECORD(RemoveHeadList(&fdo.pending), PendingAccess, link);
    AddressRange* range = access->range;
    if (access->kind == NOTIFY_FLAGS_AFTER_WRITE)
      store_quadlets(range->buffer + access->offset, access->data, access->length);
    // A write queued only to keep its place behind earlier accesses is not reported.
    if ((range->notify & access->kind) == 0) {
      KeReleaseSpinLockFromDpcLevel(&fdo.lock);
      ExFreePoolWithTag(access, kBusTag);
      continue;
    }
    NOTIFICATION_INFO info{};
    info.Mdl = range->mdl;
    info.ulOffset = access->offset;
    info.nLength = access->length;
    info.fulNotificationOptions = access->kind;
    info.Context = range->context;
    info.SourceID = node_address_from(access->source);
    const PBUS_NOTIFICATION_ROUTINE callback = range->callback;
    KeReleaseSpinLockFromDpcLevel(&fdo.lock);
    // Free waits for this DPC to finish, so the range outlives the call.
    callback(&info);
    ExFreePoolWithTag(access, kBusTag);
  }
}

// Unlinks `range` and every access still queued for it (lock held); the accesses go to `dropped`.
void unlink_range(BusFdo& fdo, AddressRange* range, LIST_ENTRY* dropped) {
  RemoveEntryList(&range->link);
  for (LIST_ENTRY* e = fdo.pending.Flink; e != &fdo.pending;) {
    LIST_ENTRY* next = e->Flink;
    if (CONTAINING_RECORD(e, PendingAccess, link)->range == range) {
      RemoveEntryList(e);
      InsertTailList(dropped, e);
    }
    e = next;
  }
}

// After the unlink: waits out a callback already running and drops what never ran.
void quiesce_range(LIST_ENTRY* dropped) {
  KeFlushQueuedDpcs();
  while (!IsListEmpty(dropped))
    ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(dropped), PendingAccess, link), kBusTag);
}

// Unlinks the first range `match` accepts, under the bus lock; its pending work moves to `dropped`.
template <typename Match>
AddressRange* take_range(BusFdo& fdo, Match match, LIST_ENTRY* dropped) {
  InitializeListHead(dropped);
  AddressRange* found = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&fdo.lock, &irql);
  for (LIST_ENTRY* e = fdo.ranges.Flink; e != &fdo.ranges && found == nullptr; e = e->Flink) {
    AddressRange* r = CONTAINING_RECORD(e, AddressRange, link);
    if (match(*r)) found = r;
  }
  if (found != nullptr) unlink_range(fdo, found, dropped);
  KeReleaseSpinLock(&fdo.lock, irql);
  return found;
}

}  // namespace

void initialize_address_ranges(BusFdo& fdo) {
  InitializeListHead(&fdo.ranges);
  InitializeListHead(&fdo.pending);
  KeInitializeDpc(&fdo.access_dpc, access_dpc, &fdo);
  fdo.next_range_offset = kRangeBase;
}

NTSTATUS allocate_address_range(DevicePdo& pdo, ALLOCATE_ADDRESS_RANGE& request) {
  BusFdo& fdo = *pdo.bus;
  const ULONG length = request.nLength;
  if (length == 0 || length % 4 != 0 || length > 0xFFFF || request.Mdl == nullptr ||
      MmGetMdlByteCount(request.Mdl) < length || request.p1394AddressRange == nullptr)
    return STATUS_INVALID_PARAMETER;
  if (request.fulNotificationOptions != NOTIFY_FLAGS_NEVER && request.Callback == nullptr)
    return STATUS_INVALID_PARAMETER;
  const uint64_t required =
      uint64_t(request.Required1394Offset.Off_High) << 32 | request.Required1394Offset.Off_Low;
  if (required % 4 != 0) return STATUS_INVALID_PARAMETER;
  auto* buffer = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(request.Mdl, NormalPagePriority));
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto* range = static_cast<AddressRange*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(AddressRange), kRangeTag));
  if (range == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *range = AddressRange{{},
                        &pdo,
                        0,
                        length,
                        request.Mdl,
                        buffer,
                        request.fulAccessType,
                        request.fulNotificationOptions,
                        request.Callback,
                        request.Context};

  KIRQL irql;
  KeAcquireSpinLock(&fdo.lock, &irql);
  bool taken = false;
  range->offset = required != 0 ? required : fdo.next_range_offset;
  for (LIST_ENTRY* e = fdo.ranges.Flink; e != &fdo.ranges; e = e->Flink)
    taken = taken || overlaps(*CONTAINING_RECORD(e, AddressRange, link), range->offset, length);
  if (!taken) {
    if (required == 0)
      fdo.next_range_offset += (length + kRangeSpacing - 1) / kRangeSpacing * kRangeSpacing;
    InsertTailList(&fdo.ranges, &range->link);
  }
  KeReleaseSpinLock(&fdo.lock, irql);
  if (taken) {  // the offset asked for is in use
    ExFreePoolWithTag(range, kRangeTag);
    return STATUS_INVALID_PARAMETER;
  }

  request.AddressesReturned = 1;
  request.p1394AddressRange[0].AR_Off_High = USHORT(range->offset >> 32);
  request.p1394AddressRange[0].AR_Length = USHORT(length);
  request.p1394AddressRange[0].AR_Off_Low = ULONG(range->offset);
  request.hAddressRange = range;
  return STATUS_SUCCESS;
}

NTSTATUS free_address_range(DevicePdo& pdo, FREE_ADDRESS_RANGE& request) {
  if (request.pAddressRange == nullptr || request.nAddressesToFree != 1)
    return STATUS_INVALID_PARAMETER;
  auto* handle = static_cast<AddressRange*>(*request.pAddressRange);
  LIST_ENTRY dropped;
  AddressRange* found = take_range(
      *pdo.bus, [&](const AddressRange& r) { return &r == handle && r.owner == &pdo; }, &dropped);
  if (found == nullptr) return STATUS_INVALID_PARAMETER;  // not a live range of this device
  quiesce_range(&dropped);
  ExFreePoolWithTag(found, kRangeTag);
  return STATUS_SUCCESS;
}

void drop_leftover_ranges(BusFdo& fdo, DevicePdo* owner) {
  for (;;) {
    LIST_ENTRY dropped;
    AddressRange* found = take_range(
        fdo, [&](const AddressRange& r) { return owner == nullptr || r.owner == owner; },
        &dropped);
    if (found == nullptr) return;
    quiesce_range(&dropped);
    // The function driver should have freed it by its REMOVE. The record stays allocated so that
    // the machine's leak check names it; it is unlinked and never called again.
    std::fprintf(stderr,
                 "1394 bus: address range 0x%012llx (%lu bytes) still allocated when its device "
                 "went; reported as a leak\n",
                 static_cast<unsigned long long>(found->offset),
                 static_cast<unsigned long>(found->length));
  }
}

Outcome host_access(BusFdo& fdo, uint16_t source, Access access, uint64_t offset,
                    std::span<uint8_t> data) {
  // The link takes whole aligned quadlets only.
  if (data.empty() || data.size() % 4 != 0 || offset % 4 != 0) return Outcome::kTypeError;
  const bool read = access == Access::kRead;
  KIRQL irql;
  KeAcquireSpinLock(&fdo.lock, &irql);
  AddressRange* range = find_range(fdo, offset, data.size());
  if (range == nullptr) {
    KeReleaseSpinLock(&fdo.lock, irql);
    return Outcome::kAddressError;
  }
  if ((range->access & (read ? ACCESS_FLAGS_TYPE_READ : ACCESS_FLAGS_TYPE_WRITE)) == 0) {
    KeReleaseSpinLock(&fdo.lock, irql);
    return Outcome::kTypeError;
  }
  const ULONG at = ULONG(offset - range->offset);
  const ULONG kind = read ? NOTIFY_FLAGS_AFTER_READ : NOTIFY_FLAGS_AFTER_WRITE;
  if (read) {
    std::memcpy(data.data(), range->buffer + at, data.size());
    overlay_pending_writes(fdo, range, at, data);
  }
  // A reported access always queues; an unreported write queues only to keep its place behind
  // accesses still waiting, so it cannot land under an earlier callback.
  const bool queue = (range->notify & kind) != 0 || (!read && has_pending(fdo, range));
  if (!queue) {
    if (!read) store_quadlets(range->buffer + at, data.data(), ULONG(data.size()));
    KeReleaseSpinLock(&fdo.lock, irql);
    return Outcome::kComplete;
  }
  auto* pending = static_cast<PendingAccess*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(PendingAccess) + data.size(), kBusTag));
  if (pending == nullptr) {
    // No memory to keep the access in its place: the host drops the packet, as a full receive
    // buffer would, and the device hears no response.
    KeReleaseSpinLock(&fdo.lock, irql);
    return Outcome::kTimeout;
  }
  pending->range = range;
  pending->offset = at;
  pending->length = ULONG(data.size());
  pending->kind = kind;
  pending->source = source;
  std::memcpy(pending->data, data.data(), data.size());
  InsertTailList(&fdo.pending, &pending->link);
  KeInsertQueueDpc(&fdo.access_dpc, nullptr, nullptr);
  KeReleaseSpinLock(&fdo.lock, irql);
  return Outcome::kComplete;
}

}  // namespace ieee1394
