#include "AsioInputAlign.h"

#include "SharedWord.h"
#include "orvane/engine/timing.h"

namespace orvane {

namespace {

namespace fmt = orvane::format;

// The reference word: the position in the high half, the valid bit and the tick in the low.
constexpr ULONGLONG kInputReferenceValid = 1ull << 31;
// Further apart than this the reference is stale (the master's stream stalled): no comparison.
constexpr int64_t kInputReferenceTicksMax = fmt::kTicksPerSecond / 10;

}  // namespace

void asio_input_reset(SystemObject& sys, ULONG k) {
  if (k < kClients) shared_store(sys.asio[k].input_reference, 0);
}

void asio_input_publish(SystemObject& sys, ULONG k, ULONG position, ULONG syt_tick) {
  if (k >= kClients) return;
  shared_store(sys.asio[k].input_reference, ULONGLONG(position) << 32 | kInputReferenceValid |
                                                (syt_tick & (kInputReferenceValid - 1)));
}

bool asio_input_behind(SystemObject& sys, const IsochStream& s, ULONG k, ULONG position,
                       ULONG buffer_frames, ULONG syt_tick, LONG* behind) {
  *behind = 0;
  if (k >= kClients || buffer_frames == 0 || s.rate_hz == 0) return false;
  const ULONGLONG word = shared_load(sys.asio[k].input_reference);
  if ((word & kInputReferenceValid) == 0) return false;
  const ULONG reference = ULONG(word >> 32);
  if (reference >= buffer_frames) return false;  // published for another buffer length
  const int64_t ticks = fmt::ticks_diff(syt_tick, ULONG(word & (kInputReferenceValid - 1)));
  if (ticks > kInputReferenceTicksMax || ticks < -kInputReferenceTicksMax) return false;
  *behind = LONG(
      engine::listen_step(int64_t(reference) - int64_t(position), ticks, s.rate_hz, buffer_frames));
  return true;
}

}  // namespace orvane
