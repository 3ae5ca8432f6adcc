#include "CaptureAlign.h"

#include "SharedWord.h"
#include "orvane/engine/timing.h"

namespace orvane {

namespace {

namespace fmt = orvane::format;

// The reference word: the frame index in the high half, the valid bit and the tick in the low.
constexpr ULONGLONG kReferenceValid = 1ull << 31;
// Further apart than this the reference is stale (its stream stalled): no comparison.
constexpr int64_t kReferenceTicksMax = fmt::kTicksPerSecond / 10;
// Devices round the instants of their frames apiece: a frame of difference is no step.
constexpr int64_t kStepFramesMin = 2;

}  // namespace

void capture_align_reset(SystemObject& sys) {
  shared_store(sys.capture_reference, 0);
  InterlockedIncrement(&sys.capture_epoch);
}

void capture_align_begin(SystemObject& sys, IsochStream& s) {
  const LONG epoch = shared_load(sys.capture_epoch);
  if (s.capture_epoch == epoch) return;
  s.capture_epoch = epoch;
  s.capture_index = 0;
  s.capture_time = 0;
  s.capture_drop = 0;
}

void capture_publish(SystemObject& sys, const IsochStream& s, ULONG syt_tick) {
  shared_store(sys.capture_reference, ULONGLONG(s.capture_time) << 32 | kReferenceValid | syt_tick);
}

LONG capture_behind(SystemObject& sys, const IsochStream& s, ULONG syt_tick) {
  const ULONGLONG word = shared_load(sys.capture_reference);
  if ((word & kReferenceValid) == 0 || s.rate_hz == 0) return 0;
  const int64_t ticks = fmt::ticks_diff(syt_tick, ULONG(word & (kReferenceValid - 1)));
  if (ticks > kReferenceTicksMax || ticks < -kReferenceTicksMax) return 0;
  const int64_t frames = fmt::div_round(ticks * s.rate_hz, fmt::kTicksPerSecond);
  // Indexes count on modulo 2^32: the difference is what matters.
  const auto behind = int32_t(ULONG(word >> 32) + ULONG(int32_t(frames)) - s.capture_index);
  return behind >= kStepFramesMin || behind <= -kStepFramesMin ? LONG(behind) : 0;
}

}  // namespace orvane
