// A kernel timer with its deferred procedure call: one-shot or periodic, callback at
// DISPATCH_LEVEL.
#pragma once

#include "kernel/timer.h"

namespace kit {

class Timer {
 public:
  using Callback = void (*)(PVOID context);

  // Inert until initialize() gives it a callback (for timers inside zeroed state blocks).
  Timer();
  Timer(Callback callback, PVOID context) : Timer() { initialize(callback, context); }
  // Stops the machine when the timer is still armed or its DPC still queued: the owner cancels
  // (and flushes) before it frees the memory the DPC would touch.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void initialize(Callback callback, PVOID context);

  // Due time relative to now, in 100 ns units. Re-arming replaces the previous due time; the
  // result is true when the timer was armed already.
  bool start_once(LONGLONG due_100ns);
  bool start_periodic(LONGLONG due_100ns, LONG period_ms);
  // True when the timer was armed. A DPC that has already started keeps running.
  bool cancel();
  // Cancels, then waits until every DPC queued so far, this timer's included, has finished.
  // PASSIVE_LEVEL only; after it the timer's memory may go.
  void cancel_and_flush();
  bool armed() const;

 private:
  static void dpc_routine(PKDPC dpc, PVOID context, PVOID arg1, PVOID arg2);

  KTIMER timer_;
  KDPC dpc_;
  Callback callback_ = nullptr;
  PVOID context_ = nullptr;
};

}  // namespace kit
