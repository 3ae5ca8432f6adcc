// The talk restart, the restart work and the timing reset: what the engines hand back to the
// PASSIVE_LEVEL side, and the reset of what they measured.
#include <cstring>

#include "Bus1394.h"
#include "ConfigDispatchLock.h"
#include "DeviceTable.h"
#include "Engines.h"
#include "Reconfigure.h"
#include "RenderStart.h"
#include "Services.h"

namespace orvane {

namespace {

// A talk side that cannot start: the children are rebuilt by a fresh configuration.
void talk_restart_failed(SystemObject& sys) {
  sys.children_rebuild = 1;
  prepared_work_queue(sys.restart_work, DelayedWorkQueue);
}

constexpr ULONGLONG kCycle100ns = 1250;    // 125 us
constexpr ULONG kCycleRound = 128 * 8000;  // the cycle time's 128-second round

// Cycles from cycle time `from` to the later `to`.
ULONG cycles_until(ULONG from, ULONG to) {
  const auto cycles = [](ULONG t) { return (t >> 25) * 8000 + ((t >> 12) & 0x1FFF); };
  return (cycles(to) + kCycleRound - cycles(from)) % kCycleRound;
}

void resync_all(SystemObject& sys) {
  KIRQL irql;
  KeAcquireSpinLock(&sys.resync_lock, &irql);
  for (ULONG k = 0; k < kStreams; ++k)
    if (IsochStream* s = sys.talk()[k]; s != nullptr) s->resync = 1;
  KeReleaseSpinLock(&sys.resync_lock, irql);
}

}  // namespace

void stream_watchdog_expired(SystemObject& sys, IsochStream&) {
  if (shared_load(sys.device_count) != 0 && shared_load(sys.surprise_removals) == 0 &&
      shared_load(sys.reconfigure_pending) == 0)
    prepared_work_queue(sys.restart_work, DelayedWorkQueue);
}

void talk_restart(SystemObject& sys) {
  ConfigDispatchLock lock(sys);
  InterlockedIncrement(&sys.talk_restarts_run);
  if (shared_load(sys.reconfiguring) != 0 || shared_load(sys.reconfigure_pending) != 0) return;
  const ULONG master = sys.master_slot;
  if (master >= kDevices || !device_active(sys.devices[master]) ||
      sys.devices[master].target == nullptr)
    return;

  IRB irb;
  std::memset(&irb, 0, sizeof irb);
  irb.FunctionNumber = REQUEST_ISOCH_QUERY_CYCLE_TIME;
  if (!NT_SUCCESS(bus_request(sys.devices[master].target, irb))) {
    talk_restart_failed(sys);
    return;
  }
  const ULONG now = cycle_time_value(irb.u.IsochQueryCycleTime.CycleTime);
  const ULONG start = start_cycle_time(now);

  // Device by device in slot order, each device's talk streams in entry order.
  for (ULONG slot = 0; slot < kDevices; ++slot) {
    const DEVICE_RECORD& record = sys.devices[slot];
    if (!device_active(record) || record.target == nullptr) continue;
    for (ULONG k = 0; k < kStreams; ++k) {
      const IsochStream* s = sys.talk()[k];
      if (s == nullptr || s->slot != slot) continue;
      if (!NT_SUCCESS(isoch_stream_start(sys, k, kStreamTalk, start))) {
        talk_restart_failed(sys);
        return;
      }
      sys.stream_start_times[k] = start;
    }
  }
  InterlockedExchange(&sys.aligned, 0);
  resync_all(sys);
  render_start_reset(sys);
  sys.services->asio_reset_request(sys);
  // An ASIO client started before the streams send would miss its start cycle in them.
  shared_store(sys.talk_sends_at, KeQueryInterruptTime() + cycles_until(now, start) * kCycle100ns);
  shared_store(sys.transmit_started, 1);
}

void stream_restart(SystemObject& sys) {
  ConfigDispatchLock lock(sys);
  InterlockedIncrement(&sys.restarts_run);
  // Completions stop touching the streams, and the other streams' watchdogs, starved from here
  // on, do not count a stall of their own.
  isoch_streams_quiesce(sys);
  // The reconfiguration clears the clients' interface-ready event as it is queued.
  if (shared_load(sys.reconfigure_pending) == 0) reconfigure_queue(sys);
}

void timing_reset(SystemObject& sys) {
  KIRQL irql;
  KeAcquireSpinLock(&sys.syt_stats.lock, &irql);
  for (ULONG& d : sys.syt_stats.distances) d = 0;
  sys.syt_stats.index = 0;
  KeReleaseSpinLock(&sys.syt_stats.lock, irql);

  KeAcquireSpinLock(&sys.drift_lock, &irql);
  for (ULONG k = 0; k < kStreams; ++k) {
    IsochStream* s = sys.talk()[k];
    if (s == nullptr) continue;
    s->drift_done = 0;
    s->drift_countdown = 3 * kStreamHistory;
    s->drift_correction = 0;
  }
  KeReleaseSpinLock(&sys.drift_lock, irql);
}

}  // namespace orvane
