// The event pool of a DirectMusic pin and the sink that records what a capture stream delivers.
#include <cstring>

#include "portcls_dmus.h"

namespace ks::pcl {

// Returns null both when the object cannot be allocated and when its constructor got no event
// block; in the second case the object is given back through Release instead of being handed out
// empty.
EventAllocator* EventAllocator::create() {
  EventAllocator* allocator = pool_new<EventAllocator>(kPoolTag);
  if (allocator == nullptr) return nullptr;
  if (allocator->block_ == nullptr) {
    allocator->Release();
    return nullptr;
  }
  return allocator;
}

EventAllocator::EventAllocator() {
  KeInitializeSpinLock(&lock_);
  block_ = static_cast<DMUS_KERNEL_EVENT*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(DMUS_KERNEL_EVENT) * kAllocatorEvents,
                            kEventPoolTag));
  if (block_ == nullptr) return;
  std::memset(block_, 0, sizeof(DMUS_KERNEL_EVENT) * kAllocatorEvents);
  // Threads the zeroed block into a free list in index order: event i points at i + 1 and the last
  // one ends it, so free_ starts at block_[0].
  for (ULONG i = 0; i < kAllocatorEvents; ++i)
    block_[i].pNextEvt = i + 1 < kAllocatorEvents ? &block_[i + 1] : nullptr;
  free_ = block_;
}

EventAllocator::~EventAllocator() {
  if (block_ != nullptr) ExFreePoolWithTag(block_, kEventPoolTag);
}

NTSTATUS EventAllocator::QueryInterface(REFGUID iid, PVOID* object) {
  if (iid == IID_IUnknown || iid == IID_IMXF || iid == IID_IAllocatorMXF) {
    *object = static_cast<IAllocatorMXF*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  *object = nullptr;
  return STATUS_INVALID_PARAMETER;
}

ULONG EventAllocator::Release() {
  const LONG left = --references_;
  if (left == 0) pool_delete(this, kPoolTag);
  return ULONG(left);
}

NTSTATUS EventAllocator::GetMessage(PDMUS_KERNEL_EVENT* event) {
  if (event == nullptr) return STATUS_INVALID_PARAMETER;
  *event = nullptr;
  if (exhausted_.load()) return STATUS_INSUFFICIENT_RESOURCES;
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  // Pops the head of the free list under the lock.
  PDMUS_KERNEL_EVENT taken = free_;
  if (taken != nullptr) free_ = taken->pNextEvt;
  KeReleaseSpinLock(&lock_, irql);
  if (taken == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Zeroing happens after the lock is released because the event is already off the list; cbStruct
  // is then the only field a caller finds set.
  std::memset(taken, 0, sizeof(*taken));
  taken->cbStruct = UCHAR(sizeof(DMUS_KERNEL_EVENT));
  ++outstanding_;
  *event = taken;
  return STATUS_SUCCESS;
}

PUCHAR EventAllocator::GetBuffer(ULONG bytes) {
  // Zero-length requests and those over 0xFFFF bytes get null. A buffer hung on an event as long
  // data is freed by take_back under the same tag when the event comes back.
  if (bytes == 0 || bytes > 0xFFFF) return nullptr;
  return static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, kEventPoolTag));
}

void EventAllocator::take_back(PDMUS_KERNEL_EVENT event) {
  // Only events inside block_ may come back; any other pointer stops under the verifier.
  if (event < block_ || event >= block_ + kAllocatorEvents)
    kern::verifier_stop("port class: an event %p that its pool never gave out", static_cast<void*>(event));
  // A package event's nested list returns first through PutMessage, which also runs the return
  // routine for it. Data longer than the inline bytes is a separate pool buffer and is freed here.
  if ((event->usFlags & DMUS_KEF_PACKAGE_EVENT) != 0) {
    PutMessage(event->uData.pPackageEvt);
  } else if (event->cbEvent > DMUS_KERNEL_EVENT_INLINE && event->uData.pbData != nullptr) {
    ExFreePoolWithTag(event->uData.pbData, kEventPoolTag);
  }
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  // Returned events go on the head, so the next GetMessage reuses the most recently returned one.
  event->pNextEvt = free_;
  free_ = event;
  KeReleaseSpinLock(&lock_, irql);
  --outstanding_;
}

NTSTATUS EventAllocator::PutMessage(PDMUS_KERNEL_EVENT events) {
  if (events == nullptr) return STATUS_SUCCESS;
  while (events != nullptr) {
    // The next link is read before take_back, because take_back overwrites pNextEvt when it pushes
    // the event.
    PDMUS_KERNEL_EVENT next = events->pNextEvt;
    take_back(events);
    events = next;
  }
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  void (*routine)(PVOID) = return_routine_;
  PVOID context = return_context_;
  // The routine runs with lock_ held, so it must not call this allocator's GetMessage, PutMessage
  // or on_return, which take the same lock. An empty list returns earlier and never runs it.
  if (routine != nullptr) routine(context);
  KeReleaseSpinLock(&lock_, irql);
  return STATUS_SUCCESS;
}

void EventAllocator::on_return(void (*routine)(PVOID), PVOID context) {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  // Routine and context change together under the lock, so PutMessage never pairs one caller's
  // routine with another's context.
  return_routine_ = routine;
  return_context_ = context;
  KeReleaseSpinLock(&lock_, irql);
}

RecordingSink::RecordingSink(EventAllocator* allocator) : allocator_(allocator) {
  KeInitializeSpinLock(&lock_);
  // The sink keeps the allocator alive for its own lifetime, and the destructor drops this
  // reference.
  allocator_->AddRef();
  records_ = static_cast<CaptureRecord*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(CaptureRecord) * kCaptureRecords, kPoolTag));
}

RecordingSink::~RecordingSink() {
  if (records_ != nullptr) ExFreePoolWithTag(records_, kPoolTag);
  allocator_->Release();
}

NTSTATUS RecordingSink::QueryInterface(REFGUID iid, PVOID* object) {
  if (iid == IID_IUnknown || iid == IID_IMXF) {
    *object = static_cast<IMXF*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  *object = nullptr;
  return STATUS_INVALID_PARAMETER;
}

ULONG RecordingSink::Release() {
  const LONG left = --references_;
  if (left == 0) pool_delete(this, kPoolTag);
  return ULONG(left);
}

NTSTATUS RecordingSink::PutMessage(PDMUS_KERNEL_EVENT events) {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  for (PDMUS_KERNEL_EVENT e = events; e != nullptr; e = e->pNextEvt) {
    // Once all 4096 slots hold records, each further event is only counted in lost_ until take
    // makes room.
    if (count_ == kCaptureRecords) {
      ++lost_;
      continue;
    }
    CaptureRecord& record = records_[count_++];
    std::memset(&record, 0, sizeof(record));
    // Only inline messages keep their bytes; a longer one is recorded with count 0 but with its
    // group, flags and time.
    const bool inline_bytes = e->cbEvent <= DMUS_KERNEL_EVENT_INLINE;
    record.count = inline_bytes ? e->cbEvent : 0;
    if (inline_bytes) std::memcpy(record.bytes, e->uData.abData, e->cbEvent);
    record.channel_group = e->usChannelGroup;
    record.flags = e->usFlags;
    record.time = e->ullPresTime100ns;
  }
  KeReleaseSpinLock(&lock_, irql);
  // The sink copies what it needs and returns the whole list to the allocator, so it never keeps
  // an event.
  return allocator_->PutMessage(events);
}

ULONG RecordingSink::held() {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  const ULONG count = count_;
  KeReleaseSpinLock(&lock_, irql);
  return count;
}

ULONG RecordingSink::take(CaptureRecord* out, ULONG room) {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  // The oldest records go out first and the rest shift down: with 10 held and room 4, records 0 to
  // 3 are copied out and 4 to 9 become 0 to 5.
  const ULONG moved = count_ < room ? count_ : room;
  std::memcpy(out, records_, sizeof(CaptureRecord) * moved);
  std::memmove(records_, records_ + moved, sizeof(CaptureRecord) * (count_ - moved));
  count_ -= moved;
  KeReleaseSpinLock(&lock_, irql);
  return moved;
}

}  // namespace ks::pcl
