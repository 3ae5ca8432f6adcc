// Timers with a DPC (see kit/Timer.h).
#include "kit/Timer.h"
#include "kit_private.h"

namespace kit {

Timer::Timer() {
  KeInitializeTimer(&timer_);
  // The DPC context is this object, so a Timer must stay at the same address while armed or while
  // its DPC is queued.
  KeInitializeDpc(&dpc_, &Timer::dpc_routine, this);
}

Timer::~Timer() {
  if (armed() || __atomic_load_n(&dpc_.Inserted, __ATOMIC_ACQUIRE) != 0)
    verifier_stop("kit::Timer %p destroyed while armed or with its DPC queued",
                  static_cast<void*>(this));
}

void Timer::initialize(Callback callback, PVOID context) {
  callback_ = callback;
  context_ = context;
}

// KeSetTimer returns TRUE when the timer was already queued, so true means an earlier arming was
// replaced.
bool Timer::start_once(LONGLONG due_100ns) {
  return KeSetTimer(&timer_, relative_time(due_100ns), &dpc_) != FALSE;
}

bool Timer::start_periodic(LONGLONG due_100ns, LONG period_ms) {
  return KeSetTimerEx(&timer_, relative_time(due_100ns), period_ms, &dpc_) != FALSE;
}

bool Timer::cancel() {
  return KeCancelTimer(&timer_) != FALSE;
}

// KeFlushQueuedDpcs waits for DPCs that are already running, so the callback is finished once this
// returns. This must happen before the destructor's check.
void Timer::cancel_and_flush() {
  KeCancelTimer(&timer_);
  KeRemoveQueueDpc(&dpc_);
  KeFlushQueuedDpcs();
}

bool Timer::armed() const {
  return __atomic_load_n(&timer_.Header.Inserted, __ATOMIC_ACQUIRE) != 0;
}

void Timer::dpc_routine(PKDPC, PVOID context, PVOID, PVOID) {
  auto* self = static_cast<Timer*>(context);
  if (self->callback_ != nullptr) self->callback_(self->context_);
}

}  // namespace kit
