// ASIO sessions: start and stop. A started client joins every stream on one common bus cycle a
// little ahead of now, so that all streams begin its double buffer together; the engines then
// step its periods. A stop takes it out of every stream between two lists.
#include <cstring>

#include "Bus1394.h"
#include "Control.h"
#include "DeviceRecord.h"
#include "WorkItem.h"
#include "kit/Mutex.h"

namespace orvane {

namespace {

constexpr ULONG kReadinessPolls = 10;
constexpr LONGLONG kReadinessInterval = kOneSecond / 2;
constexpr ULONG kCycleTimeReads = 10;
constexpr ULONG kCyclesPerSecond = 8000;
constexpr ULONG kStartCycles = 8 * kCyclesPerSecond;  // the engines' 8-second cycle count
// Far enough ahead for every stream to have the client armed before the cycle comes round.
constexpr ULONG kStartLeadCycles = 110;

// The talk restart starts the talk streams on a cycle up to two seconds ahead: a client started
// before they send would find its start cycle passed in them.
bool talk_side_started(const SystemObject& sys) {
  return shared_load(sys.transmit_started) != 0 &&
         KeQueryInterruptTime() >= shared_load(sys.talk_sends_at);
}

// The talk side starts once the master's timing history has filled. The wait is made with the
// dispatch mutex released, so that other requests and the handle's cleanup go on meanwhile.
bool talk_side_wait(SystemObject& sys) {
  if (talk_side_started(sys)) return true;
  sys.dispatch_mutex->unlock();
  for (ULONG poll = 0; poll < kReadinessPolls && !talk_side_started(sys); ++poll)
    delay(kReadinessInterval);
  sys.dispatch_mutex->lock();
  return talk_side_started(sys);
}

// The master's cycle time, read from its bus driver until the count is a real one (0..7999).
bool master_cycle_time(SystemObject& sys, ULONG* cycle_time) {
  const ULONG master = sys.master_slot;
  if (master >= kDevices || !device_active(sys.devices[master])) return false;
  for (ULONG read = 0; read < kCycleTimeReads; ++read) {
    IRB irb;
    std::memset(&irb, 0, sizeof irb);
    irb.FunctionNumber = REQUEST_ISOCH_QUERY_CYCLE_TIME;
    if (!NT_SUCCESS(bus_request(sys.devices[master].target, irb))) return false;
    const ULONG value = cycle_time_value(irb.u.IsochQueryCycleTime.CycleTime);
    if (((value >> 12) & 0x1FFF) < kCyclesPerSecond) {
      *cycle_time = value;
      return true;
    }
  }
  return false;
}

void running_list_remove(SystemObject& sys, ULONG k) {
  ULONG kept = 0;
  for (ULONG i = 0; i < sys.asio_running_count && i < kClients; ++i)
    if (sys.asio_running[i] != k) sys.asio_running[kept++] = sys.asio_running[i];
  for (ULONG i = kept; i < kClients; ++i) sys.asio_running[i] = 0;
  sys.asio_running_count = kept;
}

}  // namespace

ULONG asio_start_cycle(ULONG cycle_time) {
  const ULONG seconds = cycle_time >> 25;
  const ULONG count = (cycle_time >> 12) & 0x1FFF;
  const ULONG start = ((seconds % 8) * kCyclesPerSecond + count + kStartLeadCycles) % kStartCycles;
  // The engines take 0 for "no start cycle": the cycle after it does as well.
  return start == 0 ? 1 : start;
}

NTSTATUS asio_client_start(SystemObject& sys, ULONG k) {
  ASIO_CLIENT& c = sys.asio[k];
  const ULONG frames = c.double_buffer_frames;
  for (const ASIO_CHANNEL_BUFFER& b : c.inputs)
    if (b.kernel != nullptr) std::memset(b.kernel, 0, size_t(frames) * 4);
  const bool second_half = shared_load(c.words->current_half, std::memory_order_relaxed) != 0;
  asio_streams_arm(sys, k, second_half ? frames / 2 : 0);

  ULONG cycle_time = 0;
  if (!master_cycle_time(sys, &cycle_time)) return STATUS_UNSUCCESSFUL;
  const ULONG start = asio_start_cycle(cycle_time);
  KSpinLockGuard guard(sys.asio_locks[k].lock);
  c.period_divider = sys.engine.talk_streams + sys.engine.listen_streams;
  // Running before the start cycle: an engine that meets the cycle finds the client running.
  shared_store(c.running, UCHAR(1));
  shared_store(c.start_cycle, start);
  if (sys.asio_running_count < kClients) sys.asio_running[sys.asio_running_count++] = k;
  return STATUS_SUCCESS;
}

void asio_client_stop(SystemObject& sys, ULONG k) {
  ASIO_CLIENT& c = sys.asio[k];
  {
    KSpinLockGuard guard(sys.asio_locks[k].lock);
    running_list_remove(sys, k);
    shared_store(c.running, UCHAR(0));
    shared_store(c.start_cycle, ULONG(0));
  }
  // A list in flight finishes with the client first; the next one no longer sees it.
  asio_streams_stop(sys, k);
}

NTSTATUS asio_start(SystemObject& sys, ControlRequest& request) {
  ASIO_CONTROL& record = request.as<ASIO_CONTROL>();
  if (asio_callers_client(sys, request, record.client) == kClients) return STATUS_INVALID_PARAMETER;
  if (!talk_side_wait(sys)) {
    record.status = kova::kAsioStatusNotReady;
    return STATUS_UNSUCCESSFUL;
  }
  // The handle's cleanup may have ended the session while the mutex was free.
  const ULONG k = asio_callers_client(sys, request, record.client);
  if (k == kClients) return STATUS_INVALID_PARAMETER;
  ASIO_CLIENT& c = sys.asio[k];
  if (!c.open) {
    record.status = kova::kAsioStatusNotOpen;
    return STATUS_SUCCESS;
  }
  if (!c.buffers) {
    record.status = kova::kAsioStatusNoBuffers;
    return STATUS_SUCCESS;
  }
  if (c.running) {
    record.status = kova::kAsioStatusRunning;
    return STATUS_SUCCESS;
  }
  shared_store(c.words->switch_count, ULONG(0));
  shared_store(c.words->current_half, ULONG(0));
  // The host starts it itself: a pending restart no longer applies.
  c.restart_mark = 0;
  if (!NT_SUCCESS(asio_client_start(sys, k))) return STATUS_UNSUCCESSFUL;
  record.status = kova::kAsioStatusOk;
  return STATUS_SUCCESS;
}

NTSTATUS asio_stop(SystemObject& sys, ControlRequest& request) {
  ASIO_CONTROL& record = request.as<ASIO_CONTROL>();
  const ULONG k = asio_callers_client(sys, request, record.client);
  if (k == kClients) return STATUS_INVALID_PARAMETER;
  ASIO_CLIENT& c = sys.asio[k];
  if (!c.open) {
    record.status = kova::kAsioStatusNotOpen;
  } else if (!c.buffers) {
    record.status = kova::kAsioStatusNoBuffers;
  } else if (c.restart_mark != 0 && !c.running) {
    // Paused by a timing change: the stop stands, and the restart passes the client by.
    c.restart_mark = 0;
    record.status = kova::kAsioStatusOk;
  } else if (!c.running) {
    record.status = kova::kAsioStatusNotReady;
  } else {
    shared_store(c.words->switch_count, ULONG(0));
    asio_client_stop(sys, k);
    record.status = kova::kAsioStatusOk;
  }
  return STATUS_SUCCESS;
}

}  // namespace orvane
