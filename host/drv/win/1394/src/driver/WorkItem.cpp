/*
 * Wraps system work-queue items in two forms. One is a pool-allocated block that is queued once
 * and freed by its callback. The other is a caller-owned PreparedWork that is queued again and
 * again without allocating, while a busy word keeps at most one copy queued or running. Each
 * item's trampoline gets the block itself as its parameter and forwards the call to the stored
 * callback and context.
 */
#include "WorkItem.h"

#include "DriverPoolTag.h"
#include "SharedWord.h"

namespace orvane {

namespace {

void trampoline(PVOID parameter) {
  auto* block = static_cast<WorkItem*>(parameter);
  block->callback(block, block->context);
}

void prepared_trampoline(PVOID parameter) {
  auto* work = static_cast<PreparedWork*>(parameter);
  work->callback(work->context);
  // Cleared only after the callback returns, so prepared_work_idle stays false while the callback
  // may still use the context.
  InterlockedExchange(&work->busy, 0);
}

}  // namespace

void prepared_work_init(PreparedWork& work, void (*callback)(PVOID), PVOID context) {
  ExInitializeWorkItem(&work.item, prepared_trampoline, &work);
  work.callback = callback;
  work.context = context;
  work.busy = 0;
}

bool prepared_work_queue(PreparedWork& work, WORK_QUEUE_TYPE queue) {
  // Only the caller that moves busy from 0 to 1 queues the item; a concurrent caller sees 1 and
  // returns false.
  if (InterlockedCompareExchange(&work.busy, 1, 0) != 0) return false;
  ExQueueWorkItem(&work.item, queue);
  return true;
}

bool prepared_work_idle(const PreparedWork& work) {
  return shared_load(work.busy, std::memory_order_acquire) == 0;
}

WorkItem* work_item_allocate(WorkCallback callback, PVOID context) {
  auto* block =
      static_cast<WorkItem*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(WorkItem), kDriverTag));
  if (block == nullptr) return nullptr;
  ExInitializeWorkItem(&block->item, trampoline, block);
  block->callback = callback;
  block->context = context;
  return block;
}

void work_item_queue(WorkItem* block, WORK_QUEUE_TYPE queue) {
  ExQueueWorkItem(&block->item, queue);
}

void work_item_free(WorkItem* block) {
  ExFreePool(block);
}

bool work_item_post(WorkCallback callback, PVOID context, WORK_QUEUE_TYPE queue) {
  WorkItem* block = work_item_allocate(callback, context);
  if (block == nullptr) return false;
  work_item_queue(block, queue);
  return true;
}

void delay(LONGLONG hundred_ns) {
  LARGE_INTEGER interval;
  // A negative interval is relative: kOneMillisecond (10,000) becomes -10,000, a 1 ms wait.
  interval.QuadPart = -hundred_ns;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

}  // namespace orvane
