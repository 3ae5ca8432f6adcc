#include "TransmitTiming.h"

#include <algorithm>

#include "Engines.h"
#include "SharedWord.h"
#include "orvane/engine/timing.h"
#include "orvane/format/rates.h"

namespace orvane {

namespace {

namespace fmt = orvane::format;

void drift_snapshot(SystemObject& sys, IsochStream& s, DriftState& out) {
  KIRQL irql;
  KeAcquireSpinLock(&sys.drift_lock, &irql);
  out.done = s.drift_done;
  out.countdown = s.drift_countdown;
  out.correction = s.drift_correction;
  KeReleaseSpinLock(&sys.drift_lock, irql);
}

// A copy of the master's SYT ring, read entry by entry as the receive engine may be writing it.
void history_copy(const IsochStream& master, ULONG capacity, uint16_t* out) {
  for (ULONG i = 0; i < capacity; ++i)
    out[i] = shared_load(master.history_syts[i], std::memory_order_relaxed);
}

// Talk stream 0 places the replay on the history and becomes the reference of the others;
// every other stream waits for it. False while the stream has no place yet (an empty packet).
bool resync(TalkClock& c, ULONG cycle) {
  SystemObject& sys = *c.sys;
  IsochStream& s = *c.stream;
  bool placed = true;
  KIRQL irql;
  KeAcquireSpinLock(&sys.resync_lock, &irql);
  if (shared_load(s.resync)) {
    if (shared_load(sys.aligned)) {
      c.read = LONG(engine::resync_index(sys.reference_read, sys.reference_cycle, cycle, s.rate_hz,
                                         s.syt_interval, c.capacity));
      shared_store(s.resync, 0);
    } else if (&s != c.master) {
      placed = false;
    } else {
      const LONG write = shared_load(c.master->history_write, std::memory_order_acquire);
      uint16_t syts[kStreamHistory];
      engine::Alignment a;
      if (write >= 0 && ULONG(write) < c.capacity) {
        history_copy(*c.master, c.capacity, syts);
        a = engine::align_search(std::span<const uint16_t>(syts, c.capacity), ULONG(write),
                                 cycle & 0xF);
      }
      // Not found: nothing changes, and the search runs again at the next packet.
      placed = a.found;
      if (a.found) {
        c.read = LONG(a.index);
        shared_store(sys.syt_offset, LONG(a.offset), std::memory_order_relaxed);
        talk_streams_resync_locked(sys);
        sys.reference_read = a.index;
        sys.reference_cycle = cycle;
        InterlockedExchange(&sys.aligned, 1);
        shared_store(s.resync, 0);
        // Measured afresh: the statistics, every stream's drift (4800 packets), then this one's
        // own sooner (1600). Lock order: resync, statistics, drift.
        timing_reset(sys);
        KIRQL drift_irql;
        KeAcquireSpinLock(&sys.drift_lock, &drift_irql);
        s.drift_done = 0;
        s.drift_countdown = c.capacity;
        s.drift_correction = 0;
        KeReleaseSpinLock(&sys.drift_lock, drift_irql);
        c.drift = DriftState{0, c.capacity, 0};
        c.drift_seen = c.drift;
      }
    }
  }
  KeReleaseSpinLock(&sys.resync_lock, irql);
  return placed;
}

// An SYT too soon after its cycle start: counted, and every talk stream finds its place again.
void window_fault(SystemObject& sys) {
  InterlockedIncrement(reinterpret_cast<volatile LONG*>(&sys.engine.counters.syt_out_of_window));
  InterlockedExchange(&sys.aligned, 0);
  KIRQL irql;
  KeAcquireSpinLock(&sys.resync_lock, &irql);
  talk_streams_resync_locked(sys);
  KeReleaseSpinLock(&sys.resync_lock, irql);
}

// Once per stream after its countdown: the correction that puts its SYTs on the master's frame
// grid, from the master's last SYT and distances.
void drift_step(TalkClock& c, const PacketTime& t) {
  if (c.drift.done) return;
  if (c.drift.countdown != 0 || t.syt == fmt::kSytNone || !shared_load(c.sys->transmit_started))
    return;
  SystemObject& sys = *c.sys;
  ULONG last_time;
  int64_t sigma = 0;
  int64_t distance;
  KIRQL irql;
  KeAcquireSpinLock(&sys.syt_stats.lock, &irql);
  last_time = sys.syt_stats.last_syt_time;
  for (ULONG d : sys.syt_stats.distances) sigma += d;
  distance = sys.syt_stats.last_distance;
  KeReleaseSpinLock(&sys.syt_stats.lock, irql);
  if (distance == 0) distance = fmt::nominal_syt_distance(c.stream->rate_hz);
  const uint32_t sent = fmt::syt_to_cycle_time(fmt::packed_cycle(t.cycle), t.syt);
  const int64_t e = fmt::ticks_diff(fmt::cycle_time_to_ticks(sent), fmt::cycle_time_to_ticks(last_time));
  const int64_t correction = engine::drift_correction(e, sigma, distance, c.q);
  if (correction < 0) return;
  c.drift.correction = USHORT(std::min<int64_t>(correction, 0xFFFF));
  c.drift.done = 1;
}

}  // namespace

void talk_streams_resync_locked(SystemObject& sys) {
  for (ULONG i = 0; i < kStreams; ++i) {
    IsochStream* t = sys.talk()[i];
    if (t == nullptr) break;
    shared_store(t->resync, 1);
  }
}

void talk_clock_begin(TalkClock& c, SystemObject& sys, IsochStream& s, ULONG stamp) {
  c.sys = &sys;
  c.stream = &s;
  c.master = sys.talk()[0];
  c.capacity = 0;
  if (c.master != nullptr && c.master->history_blocks != nullptr &&
      c.master->history_syts != nullptr)
    c.capacity = std::min<ULONG>(c.master->history_capacity, kStreamHistory);
  c.packets = s.pairs_per_list * s.packets_per_descriptor;
  c.ahead = c.packets * s.list_count;
  const fmt::CycleTimeFields f = fmt::cycle_time_fields(stamp);
  c.stamp_count = ULONG(engine::floor_mod(
      int64_t(f.seconds % fmt::kPackedSeconds) * fmt::kCyclesPerSecond + f.cycle,
      fmt::kCycleCircle));
  c.frame_step = fmt::frames_per_wire_block(s.rate_hz);
  // The drift correction's grid is the master's frames, not its wire blocks: a block step at
  // 176.4 and 192 kHz would move the stream's presentation by up to two frames at once.
  c.q = s.syt_interval;
  if (c.q == 0) c.q = 8;
  c.max_frames = s.frames_per_packet - s.frames_per_packet % c.frame_step;
  c.read = s.history_read >= 0 && ULONG(s.history_read) < c.capacity ? s.history_read : -1;
  drift_snapshot(sys, s, c.drift);
  c.drift_seen = c.drift;
}

PacketTime talk_packet_time(TalkClock& c, ULONG j, ULONG previous_frames) {
  PacketTime t;
  const int64_t k = c.stamp_count;
  t.cycle = ULONG(engine::floor_mod(k - c.packets + j + 1 + c.ahead, fmt::kCycleCircle));
  t.previous_cycle = ULONG(engine::floor_mod(k + 1 + j - c.packets, fmt::kCycleCircle));
  SystemObject& sys = *c.sys;
  if (c.capacity == 0 || !shared_load(sys.history_full)) return t;
  // The drift countdown counts packets, empty ones too.
  if (!c.drift.done && c.drift.countdown > 0) --c.drift.countdown;
  const IsochStream& master = *c.master;
  if (c.read < 0) {
    const LONG write = shared_load(master.history_write, std::memory_order_acquire);
    if (write < 0 || ULONG(write) >= c.capacity) return t;
    c.read = LONG((c.capacity / 2 + ULONG(write)) % c.capacity);
  }
  // A stream waiting for its place sends empty packets.
  if (shared_load(c.stream->resync) && !resync(c, t.cycle)) return t;
  const int64_t offset = shared_load(sys.syt_offset, std::memory_order_relaxed);
  const int64_t cycle_start = int64_t(fmt::cycle_start_ticks(t.cycle));
  // Entries already due are skipped, at most half the ring: the other half is being written.
  for (ULONG skipped = 0; skipped <= c.capacity / 2; ++skipped) {
    const ULONG at = ULONG(c.read);
    const uint16_t entry = shared_load(master.history_syts[at], std::memory_order_relaxed);
    const engine::TimingDecision d =
        engine::timing_decision(entry, offset, c.drift.correction, cycle_start);
    switch (d.kind) {
      case engine::Timing::NoSyt:
        t.frames = previous_frames;
        return t;
      case engine::Timing::Early:
        return t;
      case engine::Timing::Late:
        c.read = LONG((at + 1) % c.capacity);
        continue;
      case engine::Timing::Data: {
        c.read = LONG((at + 1) % c.capacity);
        // Device data: never more than one full packet, whole wire blocks only.
        const ULONG blocks = shared_load(master.history_blocks[at], std::memory_order_relaxed);
        ULONG frames = std::min(blocks, c.max_frames);
        frames -= frames % c.frame_step;
        if (d.window_fault) window_fault(sys);
        if (frames == 0) return t;  // an SYT without blocks is no packet a device takes
        t.syt = d.syt;
        t.frames = frames;
        drift_step(c, t);
        return t;
      }
    }
  }
  return t;
}

void talk_clock_end(TalkClock& c) {
  IsochStream& s = *c.stream;
  s.history_read = c.read;
  KIRQL irql;
  KeAcquireSpinLock(&c.sys->drift_lock, &irql);
  // A timing reset made meanwhile wins.
  if (s.drift_done == c.drift_seen.done && s.drift_countdown == c.drift_seen.countdown) {
    s.drift_done = c.drift.done;
    s.drift_countdown = c.drift.countdown;
    s.drift_correction = c.drift.correction;
  }
  KeReleaseSpinLock(&c.sys->drift_lock, irql);
}

}  // namespace orvane
