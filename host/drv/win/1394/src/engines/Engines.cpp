/*
 * Publishes the packet engine table and sets up the engines' locks and three prepared work items.
 * Each work item's callback turns its context back into the system object and runs one
 * PASSIVE_LEVEL task. engines_idle_wait polls the items every millisecond until none is queued or
 * running.
 */
#include "Engines.h"

#include "CapturePath.h"

namespace orvane {

const IsochEngine kPacketEngines = {transmit_list, receive_list, talk_list_failed,
                                    stream_watchdog_expired};

namespace {

void talk_restart_callback(PVOID context) {
  talk_restart(*static_cast<SystemObject*>(context));
}

void restart_callback(PVOID context) {
  stream_restart(*static_cast<SystemObject*>(context));
}

void capture_callback(PVOID context) {
  capture_merge_all(*static_cast<SystemObject*>(context));
}

}  // namespace

void engines_init(SystemObject& sys) {
  KeInitializeSpinLock(&sys.syt_stats.lock);
  KeInitializeSpinLock(&sys.resync_lock);
  KeInitializeSpinLock(&sys.drift_lock);
  // Every item's context is the system object itself, so it must outlive any queued item until
  // engines_idle_wait returns.
  prepared_work_init(sys.talk_restart_work, talk_restart_callback, &sys);
  prepared_work_init(sys.restart_work, restart_callback, &sys);
  prepared_work_init(sys.capture_work, capture_callback, &sys);
  sys.isoch_engine = &kPacketEngines;
}

void engines_idle_wait(SystemObject& sys) {
  while (!prepared_work_idle(sys.talk_restart_work) || !prepared_work_idle(sys.restart_work) ||
         !prepared_work_idle(sys.capture_work))
    delay(kOneMillisecond);
}

}  // namespace orvane
