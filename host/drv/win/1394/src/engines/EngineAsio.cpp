#include "EngineAsio.h"

#include "orvane/engine/timing.h"

namespace orvane {

namespace {

// The distance from a position to the next half boundary (0 or half).
ULONG boundary_distance(ULONG position, ULONG half, ULONG frames) {
  return position < half ? half - position : frames - position;
}

// Client k becomes active for this pass: its buffer lengths and the stream's position for it.
// A client without a double buffer stays inactive: there is nothing to write or to count.
void activate(SystemObject& sys, const IsochStream& stream, AsioView& view, ULONG k) {
  const ULONG frames = shared_load(sys.asio[k].double_buffer_frames, std::memory_order_relaxed);
  const ULONG half = frames / 2;
  const ULONG bit = 1u << k;
  if (half == 0) {
    view.active &= ~bit;
    return;
  }
  ULONG position = shared_load(stream.asio_position[k], std::memory_order_relaxed);
  if (position >= frames) position %= frames;  // set at PASSIVE for another buffer length
  view.frames[k] = frames;
  view.half[k] = half;
  view.position[k] = position;
  view.to_boundary[k] = boundary_distance(position, half, frames);
  view.active |= bit;
  if (shared_load(stream.asio_acknowledged[k], std::memory_order_relaxed))
    view.acknowledged |= bit;
  else
    view.acknowledged &= ~bit;
}

// The first packet at or after the start cycle, within the span its SYT can align the position
// over, starts the client on its stream: the start cycle's own packet may have been lost, and
// waiting for the cycle count to come round again would start it 8 s late (not a whole number of
// buffers at 44.1 kHz). A stream that meets the client later still waits for the count, as one
// built after the start does.
bool start_reached(ULONG start, ULONG cycle) {
  constexpr int64_t kSpan = engine::kAlignWithinTicks / format::kTicksPerCycle;
  return engine::floor_mod(int64_t(cycle) - int64_t(start), format::kCycleCircle) < kSpan;
}

void count_missed_ack(SystemObject& sys) {
  InterlockedIncrement(reinterpret_cast<volatile LONG*>(&sys.engine.counters.asio_acks_missed));
}

}  // namespace

void asio_view_take(SystemObject& sys, IsochStream& stream, AsioView& view) {
  view = AsioView{};
  for (ULONG k = 0; k < kClients; ++k) {
    UCHAR seen = shared_load(stream.asio_running[k], std::memory_order_relaxed);
    if (seen) {
      seen = shared_load(sys.asio[k].running, std::memory_order_relaxed);
      shared_store(stream.asio_running[k], seen, std::memory_order_relaxed);
    }
    if (seen)
      activate(sys, stream, view, k);
    else if (shared_load(sys.asio[k].start_cycle, std::memory_order_acquire) != 0)
      view.starting |= 1u << k;
  }
}

void asio_view_store(IsochStream& stream, const AsioView& view) {
  for (ULONG bits = view.active; bits != 0; bits &= bits - 1) {
    const ULONG k = ULONG(__builtin_ctz(bits));
    shared_store(stream.asio_position[k], view.position[k], std::memory_order_relaxed);
    shared_store(stream.asio_acknowledged[k], (view.acknowledged >> k) & 1,
                 std::memory_order_relaxed);
  }
}

void asio_start_check(SystemObject& sys, IsochStream& stream, AsioView& view, ULONG cycle) {
  for (ULONG bits = view.starting; bits != 0; bits &= bits - 1) {
    const ULONG k = ULONG(__builtin_ctz(bits));
    ASIO_CLIENT& client = sys.asio[k];
    // Stored after the running flag by the start: a client met at its cycle is seen running.
    const ULONG start = shared_load(client.start_cycle, std::memory_order_acquire);
    if (start == 0 || !start_reached(start, cycle)) continue;
    const UCHAR running = shared_load(client.running, std::memory_order_relaxed);
    const UCHAR seen = shared_load(stream.asio_running[k], std::memory_order_relaxed);
    if (!seen && running && shared_load(stream.asio_start_marker[k], std::memory_order_relaxed) == -1)
      shared_store(stream.asio_start_marker[k], 1, std::memory_order_relaxed);
    shared_store(stream.asio_running[k], running, std::memory_order_relaxed);
    if (running) {
      view.starting &= ~(1u << k);
      activate(sys, stream, view, k);
    }
  }
}

void asio_align_on_syt(SystemObject& sys, IsochStream& stream, AsioView& view, ULONG cycle,
                       USHORT syt, ULONG last_distance) {
  for (ULONG bits = view.active; bits != 0; bits &= bits - 1) {
    const ULONG k = ULONG(__builtin_ctz(bits));
    if (shared_load(stream.asio_start_marker[k], std::memory_order_relaxed) != 1) continue;
    const ULONG start = shared_load(sys.asio[k].start_cycle, std::memory_order_relaxed);
    const engine::AsioAlignment a = engine::asio_align(
        start, cycle, syt, stream.syt_interval, last_distance, view.frames[k], view.position[k]);
    if (a.result == engine::AsioAlign::Wait) continue;
    // Missed (the SYT lies before the start or too far after it): the position stays.
    if (a.result == engine::AsioAlign::Aligned) {
      view.position[k] = a.position;
      view.to_boundary[k] = boundary_distance(a.position, view.half[k], view.frames[k]);
    }
    shared_store(stream.asio_start_marker[k], 0, std::memory_order_relaxed);
  }
}

bool asio_align_pending(const IsochStream& stream, const AsioView& view) {
  for (ULONG bits = view.active; bits != 0; bits &= bits - 1)
    if (shared_load(stream.asio_start_marker[__builtin_ctz(bits)], std::memory_order_relaxed) == 1)
      return true;
  return false;
}

void asio_advance(SystemObject& sys, AsioView& view, ULONG frames) {
  for (ULONG bits = view.active; bits != 0; bits &= bits - 1) {
    const ULONG k = ULONG(__builtin_ctz(bits));
    ULONG position = view.position[k] + frames;
    if (position >= view.frames[k]) position -= view.frames[k];
    view.position[k] = position;
    view.to_boundary[k] -= frames;
    if (view.to_boundary[k] != 0) continue;
    if (asio_period_step(sys, k))
      view.acknowledged |= 1u << k;
    else
      view.acknowledged &= ~(1u << k);
    view.to_boundary[k] = boundary_distance(position, view.half[k], view.frames[k]);
  }
}

bool asio_period_step(SystemObject& sys, ULONG k) {
  KSPIN_LOCK* lock = &sys.asio_locks[k].lock;
  KeAcquireSpinLockAtDpcLevel(lock);
  ASIO_CLIENT& c = sys.asio[k];
  ASIO_SHARED_WORDS& w = *c.words;
  // The client writes ack_count from its process; the driver writes the other shared words.
  const bool acknowledged = shared_load(w.switch_count, std::memory_order_relaxed) ==
                            shared_load(w.ack_count, std::memory_order_acquire);
  if (!acknowledged) count_missed_ack(sys);
  // 0 means never loaded: the first stream at a boundary steps the period.
  if (c.period_divider > 1) {
    --c.period_divider;
  } else {
    shared_store(w.sample_position, w.sample_position + c.buffer_frames, std::memory_order_relaxed);
    shared_store(w.time_stamp, KeQueryInterruptTime() * 100, std::memory_order_relaxed);
    shared_store(w.current_half, w.current_half == 0 ? 1 : 0, std::memory_order_relaxed);
    c.period_divider = sys.engine.talk_streams + sys.engine.listen_streams;
    if (acknowledged) {
      shared_store(w.switch_count, w.switch_count + 1, std::memory_order_release);
      if (c.switch_event != nullptr) KeSetEvent(c.switch_event, IO_NO_INCREMENT, FALSE);
    }
  }
  KeReleaseSpinLockFromDpcLevel(lock);
  return acknowledged;
}

}  // namespace orvane
