/*
 * Wraps executive work items in pool blocks that carry a callback and its context. The trampoline
 * hands the block itself to the callback, which owns it from then on and frees it with
 * work_item_free. work_item_post leaves that duty to the callback, and on failure it frees nothing
 * of the context.
 */
#include "WorkItem.h"

namespace orvane {

namespace {

constexpr ULONG kTag = PoolTag("Wdm ");

void trampoline(PVOID parameter) {
  auto* block = static_cast<WorkItem*>(parameter);
  block->callback(block, block->context);
}

}  // namespace

WorkItem* work_item_allocate(WorkCallback callback, PVOID context) {
  auto* block = static_cast<WorkItem*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(WorkItem), kTag));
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

// Sleeps for at least the given number of 100 ns units; negating makes the interval relative, e.g.
// 10000 waits 1 ms.
void delay(LONGLONG hundred_ns) {
  LARGE_INTEGER interval;
  interval.QuadPart = -hundred_ns;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

}  // namespace orvane
