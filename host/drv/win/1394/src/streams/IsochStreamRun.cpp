// A stream at work: start on a cycle, stop, and the completion of each list, which hands it to
// an engine and attaches it again while no reconfiguration is under way.
#include <atomic>
#include <cstring>

#include "IsochStreamInternal.h"
#include "Bus1394.h"
#include "WorkItem.h"
#include "orvane/format/cycle_time.h"

namespace orvane {

namespace {

UCHAR reconfiguring(const SystemObject& sys) {
  return shared_load(sys.reconfiguring, std::memory_order_seq_cst);
}

void arm_watchdog(IsochStream& s, LONGLONG after_100ns = kWatchdog100ns) {
  LARGE_INTEGER due;
  due.QuadPart = -after_100ns;
  KeSetTimer(&s.watchdog, due, &s.watchdog_dpc);
}

// Time until the start cycle (a stream starts about two seconds ahead), in 100 ns; the lead of a
// start when the bus cannot tell the time now.
LONGLONG until_start(PDEVICE_OBJECT lower, ULONG start) {
  constexpr LONGLONG kStartLead100ns = 2 * kOneSecond + kOneSecond / 8;
  IRB irb;
  std::memset(&irb, 0, sizeof irb);
  irb.FunctionNumber = REQUEST_ISOCH_QUERY_CYCLE_TIME;
  if (!NT_SUCCESS(bus_request(lower, irb))) return kStartLead100ns;
  const ULONG now = cycle_time_value(irb.u.IsochQueryCycleTime.CycleTime);
  const int64_t ticks = format::ticks_diff(format::cycle_time_to_ticks(start),
                                           format::cycle_time_to_ticks(now));
  if (ticks <= 0) return 0;
  return ticks * kOneSecond / format::kTicksPerSecond;
}

// Cancels the watchdog and waits until its procedure is not running either (PASSIVE_LEVEL).
void disarm_watchdog(IsochStream& s) {
  KeCancelTimer(&s.watchdog);
  KeFlushQueuedDpcs();
}

// Before the stream counts as started: a MIDI call that sees it started queues into rings that
// stay, bytes of an earlier run are dropped and nothing stale goes out.
void midi_reset(IsochStream& s) {
  KIRQL irql;
  KeAcquireSpinLock(&s.midi_lock, &irql);
  for (ULONG p = 0; p < kMidiPorts; ++p) {
    s.midi_read[p] = 0;
    s.midi_write[p] = 0;
    s.midi_pacing[p] = 0;
    s.midi_last_paced[p] = kMidiNeverPaced;
  }
  s.packet_counter = 0;
  KeReleaseSpinLock(&s.midi_lock, irql);
}

void prepare_talk(SystemObject& sys, IsochStream& s) {
  s.cip_template.dbc = 0;
  // Every list is filled once before the bus driver sends any of it.
  if (sys.isoch_engine != nullptr && sys.isoch_engine->talk_fill != nullptr) {
    s.start_fill = 1;
    for (ULONG l = 0; l < s.list_count; ++l) sys.isoch_engine->talk_fill(sys, s, s.lists[l]);
    s.start_fill = 0;
  }
}

}  // namespace

NTSTATUS isoch_stream_start(SystemObject& sys, ULONG index, ULONG kind, ULONG start) {
  delay(kOneMillisecond);
  IsochStream* s = isoch_stream_at(sys, index, kind);
  if (s == nullptr || s->started) return STATUS_UNSUCCESSFUL;
  if (sys.devices[s->slot].target == nullptr) return STATUS_UNSUCCESSFUL;
  if (kind == kStreamTalk) midi_reset(*s);
  shared_store(s->started, 1, std::memory_order_seq_cst);
  if (kind == kStreamTalk)
    prepare_talk(sys, *s);
  else {
    s->expected_dbc = kExpectedDbcNone;
    s->receive_timeline = {};
  }
  s->midi_input_time = 0;
  s->cycle_first_seen = 0;
  s->cycle_check_armed = 0;
  s->predicted_time = ULONGLONG(KeQueryPerformanceCounter(nullptr).QuadPart);
  s->packets = 0;
  s->dropped = 0;

  KeClearEvent(&s->start_done);
  NTSTATUS status = transfer_start(*s->transfer, kind == kStreamTalk, start);
  if (NT_SUCCESS(status)) {
    status = KeWaitForSingleObject(&s->start_done, Executive, KernelMode, FALSE, nullptr);
    if (NT_SUCCESS(status)) status = s->start_status;
  }
  if (!NT_SUCCESS(status)) {
    shared_store(s->started, 0);
    return status;
  }
  s->drift_countdown = 0;
  // Watched from its start cycle on: a stream that never completes must be noticed too, and one
  // started ahead must not be taken for silent before its first list could come back.
  arm_watchdog(*s, until_start(sys.devices[s->slot].target, start) + kWatchdog100ns);
  return STATUS_SUCCESS;
}

NTSTATUS isoch_stream_stop(SystemObject& sys, ULONG index, ULONG kind) {
  IsochStream* s = isoch_stream_at(sys, index, kind);
  if (s == nullptr || !s->started) return STATUS_SUCCESS;
  shared_store(s->started, 0);
  KeCancelTimer(&s->watchdog);
  KeClearEvent(&s->stop_done);
  NTSTATUS status = transfer_stop(*s->transfer);
  if (NT_SUCCESS(status)) {
    status = KeWaitForSingleObject(&s->stop_done, Executive, KernelMode, FALSE, nullptr);
    if (NT_SUCCESS(status)) status = s->stop_status;
  }
  if (!NT_SUCCESS(status)) {
    shared_store(s->started, 1);
    return status;
  }
  // No completion runs after the stop: one that was under way may have armed the watchdog again.
  disarm_watchdog(*s);
  return STATUS_SUCCESS;
}

void isoch_streams_quiesce(SystemObject& sys) {
  shared_store(sys.reconfiguring, 1, std::memory_order_seq_cst);
  while (shared_load(sys.completions_running, std::memory_order_seq_cst) != 0 ||
         shared_load(sys.midi_calls, std::memory_order_seq_cst) != 0)
    delay(kOneMillisecond);
  isoch_watchdogs_cancel(sys);
}

void isoch_watchdogs_cancel(SystemObject& sys) {
  for (IsochStream* s : sys.streams)
    if (s != nullptr) KeCancelTimer(&s->watchdog);
}

// ---- the transfer object's operations (DISPATCH_LEVEL) ------------------------------------------

void stream_data_completion(IsochTransfer& t, NTSTATUS status, IsochList& list) {
  SystemObject* sys = t.sys;
  if (sys == nullptr || reconfiguring(*sys)) return;
  InterlockedIncrement(&sys->completions_running);
  // The byte is read again once counted: a quiesce that began in between waits for this count,
  // or this completion sees its byte.
  if (!reconfiguring(*sys)) {
    IsochStream& s = *t.stream;
    const IsochEngine* engine = sys->isoch_engine;
    const bool talk = s.kind == kStreamTalk;
    KeCancelTimer(&s.watchdog);
    bool attached = false;
    if (NT_SUCCESS(status)) {
      if (engine != nullptr && talk && engine->talk_fill != nullptr)
        engine->talk_fill(*sys, s, list);
      if (engine != nullptr && !talk && engine->listen_take != nullptr)
        engine->listen_take(*sys, s, list);
      attached = NT_SUCCESS(transfer_attach(t, list));
      s.packets += talk ? s.pairs_per_list * s.packets_per_descriptor : list.count;
    }
    // A talk list lost shortens the ring the transmit timing counts on.
    if (!attached && talk && engine != nullptr && engine->talk_failed != nullptr)
      engine->talk_failed(*sys, s);
    // A quiesce under way cancels the watchdogs once this count is back to 0; nothing arms
    // them again while the byte is set.
    if (!reconfiguring(*sys)) arm_watchdog(s);
  }
  InterlockedDecrement(&sys->completions_running);
}

void stream_start_done(IsochTransfer& t, NTSTATUS status) {
  t.stream->start_status = status;
  KeSetEvent(&t.stream->start_done, IO_NO_INCREMENT, FALSE);
}

void stream_stop_done(IsochTransfer& t, NTSTATUS status) {
  t.stream->stop_status = status;
  KeSetEvent(&t.stream->stop_done, IO_NO_INCREMENT, FALSE);
}

void stream_watchdog_dpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* s = static_cast<IsochStream*>(context);
  SystemObject* sys = s->transfer != nullptr ? s->transfer->sys : nullptr;
  if (sys == nullptr) return;
  InterlockedIncrement(reinterpret_cast<volatile LONG*>(&sys->engine.counters.watchdog_expiries));
  if (sys->isoch_engine != nullptr && sys->isoch_engine->watchdog_expired != nullptr)
    sys->isoch_engine->watchdog_expired(*sys, *s);
}

}  // namespace orvane
