// ASIO clients around a timing change of the clock master: the running ones are paused (stopped
// and marked), and a work item starts the marked ones again on a fresh start cycle. A host that
// stops or starts its client meanwhile takes the mark away, so the restart never overrides it.
#include "Control.h"
#include "Services.h"
#include "WorkItem.h"
#include "kit/Mutex.h"

namespace orvane {

namespace {

// Starts every client still marked; one that cannot start is left stopped and the hosts are told
// to reset.
void restart_marked(SystemObject& sys) {
  bool failed = false;
  for (ULONG k = 0; k < kClients; ++k) {
    ASIO_CLIENT& c = sys.asio[k];
    if (c.restart_mark == 0) continue;
    c.restart_mark = 0;
    if (!c.open || !c.buffers || c.running) continue;
    if (!NT_SUCCESS(asio_client_start(sys, k))) failed = true;
  }
  if (failed) sys.services->asio_reset_request(sys);
}

void restart_work(WorkItem* block, PVOID context) {
  auto& sys = *static_cast<SystemObject*>(context);
  {
    kit::MutexGuard guard(*sys.dispatch_mutex);
    restart_marked(sys);
  }
  InterlockedDecrement(&sys.notification_work_outstanding);
  work_item_free(block);
}

}  // namespace

void asio_timing_pause(SystemObject& sys) {
  bool paused = false;
  for (ULONG k = 0; k < kClients; ++k) {
    ASIO_CLIENT& c = sys.asio[k];
    if (!c.open || !c.buffers || !c.running) continue;
    asio_client_stop(sys, k);
    c.restart_mark = 1;
    paused = true;
  }
  if (!paused) return;
  // Counted like every notification work item: the control device is not destroyed under it.
  InterlockedIncrement(&sys.notification_work_outstanding);
  if (!work_item_post(restart_work, &sys)) {
    // No block for the work item: the clients start again right here instead.
    InterlockedDecrement(&sys.notification_work_outstanding);
    restart_marked(sys);
  }
}

}  // namespace orvane
