// The clock a device's streams run on. The clock master and a device on its internal clock run
// on their crystal; a device slaved to the host's stream free-runs on its crystal until it has
// recovered the clock from the SYTs it receives (SytLock), then runs on that. A switch between
// the crystal and the lock keeps the frame count, and the receiver takes a new baseline for its
// rate check; while locked the frames follow the SYTs, phase steps included.
#include "KovaIsochState.h"
#include "kova/registers.h"
#include "sim/CycleClock.h"

namespace sim {

namespace {

SampleClock crystal(const KovaIsoch::State& s, int64_t first_frame) {
  return SampleClock::fine(kova::rate_hz(s.config.rate_index),
                           int64_t(s.options.clock_ppm) * SampleClock::kPptPerPpm,
                           s.options.clock_phase_ticks, first_frame);
}

void restart_rate_checks(KovaIsoch::State& s) {
  for (RxState& rx : s.rx) rx.lag_set = false;
}

void fall_back(KovaIsoch::State& s, uint64_t now) {
  if (!s.on_lock) return;
  s.crystal_first = crystal(s, 0).continuing(s.locked_clock, now).first_frame();
  s.on_lock = false;
  restart_rate_checks(s);
}

}  // namespace

bool absolute_syt(uint16_t syt, uint64_t cycle, int64_t& tick) {
  const uint32_t t = uint32_t(syt >> 12) * kTicksPerCycle + (syt & 0xFFF);
  const uint32_t start16 = uint32_t(cycle & 0xF) * kTicksPerCycle;
  const uint32_t d = (t + wire::kSytCircleTicks - start16) % wire::kSytCircleTicks;
  tick = int64_t(cycle * kTicksPerCycle) + d;
  if (d >= wire::kSytCircleTicks / 2) tick -= wire::kSytCircleTicks;
  return tick >= 0;
}

SampleClock stream_clock(const KovaIsoch::State& s) {
  if (!s.config.slave())
    return SampleClock(kova::rate_hz(s.config.rate_index), s.options.clock_ppm,
                       s.options.clock_phase_ticks);
  return s.on_lock ? s.locked_clock : crystal(s, s.crystal_first);
}

void lock_take(KovaIsoch::State& s, uint32_t entry, const IsochCycleContext& cycle, uint16_t syt,
               uint64_t frame) {
  int64_t tick = 0;
  if (!s.config.slave() || syt == wire::kNoSyt || !absolute_syt(syt, cycle.cycle, tick)) return;
  // The first entry that brings SYTs leads until they stop.
  if (s.lock.idle()) s.lock_entry = entry;
  if (entry != s.lock_entry) return;
  const SytLock::Taken taken = s.lock.take(tick, frame, cycle.cycle);
  if (taken.outlier) ++s.rx[entry].counters.lock_errors;
  const uint64_t now = cycle.cycle * kTicksPerCycle;
  switch (taken.event) {
    case SytLock::Event::kNone:
      break;
    case SytLock::Event::kLocked: {
      const SampleClock recovered = s.lock.clock();
      s.locked_clock = recovered.continuing(stream_clock(s), now);
      s.lock_renumber = s.locked_clock.first_frame() - recovered.first_frame();
      s.on_lock = true;
      restart_rate_checks(s);
      break;
    }
    case SytLock::Event::kMoved: {
      // The frames follow the SYTs' phase, as the host's packets do: the rate check holds.
      const SampleClock recovered = s.lock.clock();
      s.locked_clock = SampleClock::fine(recovered.rate_hz(), recovered.ppt(),
                                         recovered.phase_ticks(),
                                         recovered.first_frame() + s.lock_renumber);
      break;
    }
    case SytLock::Event::kLost:
      fall_back(s, now);
      break;
  }
}

void lock_expire(KovaIsoch::State& s, uint64_t cycle) {
  if (s.lock.expire(cycle)) fall_back(s, cycle * kTicksPerCycle);
}

void lock_reset(KovaIsoch::State& s) {
  s.lock.reset(kova::rate_hz(s.config.rate_index));
  s.lock_entry = kIsochEntriesMax;
  s.on_lock = false;
  s.crystal_first = 0;
}

}  // namespace sim
