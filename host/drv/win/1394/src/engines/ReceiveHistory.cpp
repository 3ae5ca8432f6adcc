// The clock master's timing as the transmit engine replays it: one entry per timed packet in talk
// stream 0's rings, and the SYT-to-SYT statistics. Only the master's receive engine writes them;
// the rings go without a lock (entries relaxed, the write index released after them).
#include <atomic>

#include "Engines.h"
#include "ReceiveParts.h"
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

void history_record(SystemObject& sys, IsochStream& owner, format::PackedCycle arrival, USHORT syt,
                    ULONG frames) {
  const LONG capacity = LONG(owner.history_capacity);
  LONG w = owner.history_write;
  if (w < 0 || w >= capacity) {
    w = 0;
    shared_store(owner.history_write, w);
  }
  shared_store(owner.history_blocks[w], frames, std::memory_order_relaxed);
  // An untimed packet leaves the index: the next packet's count overwrites its own.
  if (syt == format::kSytNone) return;
  shared_store(owner.history_syts[w], syt, std::memory_order_relaxed);
  if (w > 0) {
    const ULONG d = format::syt_diff(syt, owner.history_syts[w - 1]);
    if ((d & 0xFFFF) != 0) statistics_record(sys, d, arrival, syt);
  }
  if (++w == capacity) {
    history_filled(sys);
    w = 0;
  }
  shared_store(owner.history_write, w);
}

ULONG syt_last_distance(SystemObject& sys) {
  KeAcquireSpinLockAtDpcLevel(&sys.syt_stats.lock);
  ULONG d = sys.syt_stats.last_distance;
  KeReleaseSpinLockFromDpcLevel(&sys.syt_stats.lock);
  return d != 0 ? d : format::nominal_syt_distance(sys.sample_rate_hz);
}

}  // namespace orvane
