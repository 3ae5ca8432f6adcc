#include "AsioPeriod.h"

#include "SharedWord.h"

namespace orvane {

namespace {

// The client's double buffer as the stream may use it: two non-empty halves.
bool buffer_sane(const ASIO_CLIENT& client, ULONG* double_frames, ULONG* half) {
  const ULONG d = client.double_buffer_frames;
  if (d < 2 || d % 2 != 0) return false;
  *double_frames = d;
  *half = d / 2;
  return true;
}

void view_refresh(const SystemObject& sys, IsochStream& s, ULONG k, AsioView& v) {
  const ASIO_CLIENT& client = sys.asio[k];
  v.active = false;
  if (!s.asio_running[k]) return;
  if (!buffer_sane(client, &v.double_frames, &v.half)) return;
  v.position = s.asio_position[k] % v.double_frames;
  v.acknowledged = s.asio_acknowledged[k] != 0;
  v.active = true;
}

// The per-period step under the client's lock: the acknowledgement decides whether the stream
// uses the client's samples until the next boundary; the last stream past the boundary flips the
// half and signals the client.
void period_step(SystemObject& sys, ULONG k, AsioView& v) {
  ASIO_CLIENT& client = sys.asio[k];
  CLIENT_SPIN_LOCK& lock = sys.asio_locks[k];
  KIRQL irql;
  KeAcquireSpinLock(&lock.lock, &irql);
  // ack_count is written by the client process without a lock.
  const bool acked = shared_load(client.ack_count, std::memory_order_relaxed) == client.switch_count;
  v.acknowledged = acked;
  if (!acked)
    InterlockedIncrement(reinterpret_cast<volatile LONG*>(&sys.engine.counters.asio_acks_missed));
  if (client.period_divider > 0) --client.period_divider;
  if (client.period_divider == 0) {
    client.sample_position += client.buffer_frames;
    client.time_stamp = KeQueryInterruptTime() * 100;
    client.current_half = client.current_half == 0 ? 1 : 0;
    const ULONG streams = sys.engine.talk_streams + sys.engine.listen_streams;
    client.period_divider = streams != 0 ? streams : 1;
    if (acked) {
      ++client.switch_count;
      if (client.switch_event != nullptr) KeSetEvent(client.switch_event, IO_NO_INCREMENT, FALSE);
    }
  }
  KeReleaseSpinLock(&lock.lock, irql);
}

}  // namespace

void asio_views_take(SystemObject& sys, IsochStream& s, AsioViews& views) {
  views.active = 0;
  for (ULONG k = 0; k < kClients; ++k) {
    if (s.asio_running[k]) s.asio_running[k] = shared_load(sys.asio[k].running);
    view_refresh(sys, s, k, views.client[k]);
    if (views.client[k].active) views.active |= 1u << k;
  }
}

void asio_views_advance(SystemObject& sys, AsioViews& views, ULONG frames) {
  for (ULONG k = 0; k < kClients; ++k) {
    if (!(views.active >> k & 1)) continue;
    AsioView& v = views.client[k];
    v.position += frames;
    if (v.position >= v.double_frames) v.position -= v.double_frames;
    if (v.position == 0 || v.position == v.half) period_step(sys, k, v);
  }
}

void asio_views_store(IsochStream& s, const AsioViews& views) {
  for (ULONG k = 0; k < kClients; ++k) {
    if (!(views.active >> k & 1)) continue;
    s.asio_position[k] = views.client[k].position;
    s.asio_acknowledged[k] = views.client[k].acknowledged ? 1 : 0;
  }
}

void asio_start_check(SystemObject& sys, IsochStream& s, AsioViews& views, ULONG cycle) {
  if (cycle == 0) return;
  for (ULONG k = 0; k < kClients; ++k) {
    const ASIO_CLIENT& client = sys.asio[k];
    if (shared_load(client.start_cycle, std::memory_order_relaxed) != cycle) continue;
    const UCHAR running = shared_load(client.running);
    if (s.asio_running[k] != running && running &&
        shared_load(s.asio_start_marker[k], std::memory_order_relaxed) == -1)
      shared_store(s.asio_start_marker[k], 1, std::memory_order_relaxed);
    s.asio_running[k] = running;
    // A client already followed in this list keeps the position it has reached.
    if (running && (views.active >> k & 1)) continue;
    view_refresh(sys, s, k, views.client[k]);
    if (views.client[k].active)
      views.active |= 1u << k;
    else
      views.active &= ~(1u << k);
  }
}

}  // namespace orvane
