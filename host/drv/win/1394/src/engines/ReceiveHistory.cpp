// The clock master's timing as the transmit engine replays it: one entry per timed packet in talk
// stream 0's rings, and the SYT-to-SYT statistics. Only the master's receive engine writes them;
// the rings go without a lock (entries relaxed, the write index released after them). Packets
// the master lost on the way get entries too: the talk streams replay the master's frames one
// entry each, and a missing entry would leave them an SYT interval short of it for good.
#include <atomic>

#include "Engines.h"
#include "ReceiveParts.h"
#include "SharedWord.h"
#include "orvane/engine/timing.h"
#include "orvane/format/rates.h"

namespace orvane {

IsochStream* history_owner(SystemObject& sys, const IsochStream& stream) {
  const ULONG master = sys.master_listen_stream;
  if (master >= kStreams || sys.listen()[master] != &stream) return nullptr;
  IsochStream* owner = sys.talk()[0];
  if (owner == nullptr || owner->history_capacity == 0 || owner->history_blocks == nullptr ||
      owner->history_syts == nullptr)
    return nullptr;
  return owner;
}

namespace {

void statistics_record(SystemObject& sys, ULONG distance, format::PackedCycle arrival, USHORT syt) {
  SYT_STATISTICS& st = sys.syt_stats;
  KeAcquireSpinLockAtDpcLevel(&st.lock);
  st.last_distance = USHORT(distance);
  if (st.index >= kSytDistances) st.index = 0;
  st.distances[st.index] = distance;
  st.index = st.index + 1 < kSytDistances ? st.index + 1 : 0;
  st.last_syt_time = format::syt_to_cycle_time(arrival, syt);
  KeReleaseSpinLockFromDpcLevel(&st.lock);
}

// The first fill of this configuration starts the talk streams; later wraps do nothing.
void history_filled(SystemObject& sys) {
  if (std::atomic_ref<UCHAR>(const_cast<UCHAR&>(sys.history_full)).exchange(1) != 0) return;
  InterlockedIncrement(&sys.talk_restarts_queued);
  prepared_work_queue(sys.talk_restart_work, CriticalWorkQueue);
}

}  // namespace

namespace {

LONG history_write_index(IsochStream& owner) {
  const LONG capacity = LONG(owner.history_capacity);
  LONG w = owner.history_write;
  if (w < 0 || w >= capacity) {
    w = 0;
    shared_store(owner.history_write, w);
  }
  return w;
}

// The write index moves past a timed entry; a wrap fills the history.
void history_advance(SystemObject& sys, IsochStream& owner, LONG w) {
  if (++w == LONG(owner.history_capacity)) {
    history_filled(sys);
    w = 0;
  }
  shared_store(owner.history_write, w);
}

// The SYT of the last timed entry, if the ring holds one of this stream.
bool history_last_syt(const SystemObject& sys, const IsochStream& owner, USHORT* syt) {
  const LONG capacity = LONG(owner.history_capacity);
  const LONG w = owner.history_write;
  if (w < 0 || w >= capacity || (w == 0 && !shared_load(sys.history_full))) return false;
  *syt = owner.history_syts[w == 0 ? capacity - 1 : w - 1];
  return true;
}

}  // namespace

void history_record(SystemObject& sys, IsochStream& owner, format::PackedCycle arrival, USHORT syt,
                    ULONG frames) {
  const LONG w = history_write_index(owner);
  shared_store(owner.history_blocks[w], frames, std::memory_order_relaxed);
  // An untimed packet leaves the index: the next packet's count overwrites its own.
  if (syt == format::kSytNone) return;
  // A repeated SYT (a sender's fault) names no new time: its frames are due an interval after the
  // last ones. Replayed as given, the entry would be skipped as already due and the talk streams
  // would stay an SYT interval short of the master for good. Nor does it measure a distance: a
  // full circle of ticks would become the step that times the entries of the next packets lost
  // and part of the drift correction's grid. What the master sent is compared, not the entry, so
  // that the same SYT a third time is caught too.
  USHORT last = 0;
  USHORT timed = syt;
  const bool repeated = history_last_syt(sys, owner, &last) && owner.history_sent == syt;
  owner.history_sent = syt;
  if (repeated)
    timed = format::ticks_to_syt(int32_t(format::syt_to_ticks(last) +
                                         format::nominal_syt_distance(sys.sample_rate_hz)));
  shared_store(owner.history_syts[w], timed, std::memory_order_relaxed);
  if (w > 0 && !repeated) {
    const ULONG d = format::syt_diff(syt, owner.history_syts[w - 1]);
    if ((d & 0xFFFF) != 0) statistics_record(sys, d, arrival, syt);
  }
  history_advance(sys, owner, w);
}

void history_record_lost(SystemObject& sys, IsochStream& owner, ULONG packets, USHORT next_syt,
                         ULONG frames) {
  if (packets == 0) return;
  USHORT last = 0;
  const bool have_last = history_last_syt(sys, owner, &last);
  if (!have_last && next_syt == format::kSytNone) return;  // nothing to time them by
  // Between two known SYTs the lost ones lie evenly spaced; with one end known, a measured
  // distance apart from it.
  const int64_t step = syt_last_distance(sys);
  int64_t first = 0;
  int64_t spacing = step;
  if (have_last && next_syt != format::kSytNone) {
    const int64_t span = format::syt_diff(next_syt, last);
    // A span that does not fit the packets lost is no gap of this stream: step from the last.
    if (2 * span > int64_t(packets + 1) * step && span < 2 * int64_t(packets + 1) * step)
      spacing = span / int64_t(packets + 1);
    first = int64_t(format::syt_to_ticks(last)) + spacing;
  } else if (have_last) {
    first = int64_t(format::syt_to_ticks(last)) + step;
  } else {
    first = int64_t(format::syt_to_ticks(next_syt)) - int64_t(packets) * step;
  }
  for (ULONG i = 0; i < packets; ++i) {
    const LONG w = history_write_index(owner);
    const USHORT syt = format::ticks_to_syt(int32_t(engine::floor_mod(
        first + int64_t(i) * spacing, int64_t(format::kSytCircle))));
    shared_store(owner.history_blocks[w], frames, std::memory_order_relaxed);
    shared_store(owner.history_syts[w], syt, std::memory_order_relaxed);
    owner.history_sent = syt;
    history_advance(sys, owner, w);
  }
}

ULONG syt_last_distance(SystemObject& sys) {
  KeAcquireSpinLockAtDpcLevel(&sys.syt_stats.lock);
  ULONG d = sys.syt_stats.last_distance;
  KeReleaseSpinLockFromDpcLevel(&sys.syt_stats.lock);
  return d != 0 ? d : format::nominal_syt_distance(sys.sample_rate_hz);
}

}  // namespace orvane
