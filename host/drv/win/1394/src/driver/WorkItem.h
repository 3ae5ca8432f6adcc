// Deferred work: a small nonpaged block {work-queue item, callback, context} queued to a system
// work queue. The common trampoline calls callback(block, context); every callback frees its block
// (work_item_free) when it is done.
#pragma once

#include "kernel/wdm.h"

namespace orvane {

struct WorkItem;
using WorkCallback = void (*)(WorkItem* block, PVOID context);

struct WorkItem {
  WORK_QUEUE_ITEM item;
  WorkCallback callback;
  PVOID context;
};

// Allocates a block; null when the pool is exhausted (the caller then queues nothing).
WorkItem* work_item_allocate(WorkCallback callback, PVOID context);
void work_item_queue(WorkItem* block, WORK_QUEUE_TYPE queue = DelayedWorkQueue);
void work_item_free(WorkItem* block);

// Allocates and queues in one step; false when the block could not be allocated.
bool work_item_post(WorkCallback callback, PVOID context, WORK_QUEUE_TYPE queue = DelayedWorkQueue);

// A work item made once and queued from DISPATCH_LEVEL without allocating. While it is queued
// or running `busy` is set, and a second queue does nothing; it clears after the callback
// returned, so whoever frees the context waits until prepared_work_idle.
struct PreparedWork {
  WORK_QUEUE_ITEM item;
  void (*callback)(PVOID context);
  PVOID context;
  volatile LONG busy;
};

void prepared_work_init(PreparedWork& work, void (*callback)(PVOID context), PVOID context);
// False when it was queued or running already (nothing more is queued).
bool prepared_work_queue(PreparedWork& work, WORK_QUEUE_TYPE queue = DelayedWorkQueue);
bool prepared_work_idle(const PreparedWork& work);

// Waits `hundred_ns` (relative) on the machine clock.
void delay(LONGLONG hundred_ns);
constexpr LONGLONG kOneMillisecond = 10'000;
constexpr LONGLONG kOneSecond = 10'000'000;

}  // namespace orvane
