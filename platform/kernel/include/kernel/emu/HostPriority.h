// How a real-time machine's levels act on the host's scheduler. On the era's systems work at
// DISPATCH_LEVEL is never preempted by threads and a time-critical thread beats every normal one;
// here both map onto the host's fixed-priority class where the host allows it. Virtual time uses
// none of this: its order comes from the run token.
#pragma once

#include <mutex>
#include <string>

namespace kern {

// Ordered: a higher level preempts a lower one.
enum class HostLevel : unsigned char {
  kNormal,        // the host's normal time sharing
  // The system's work queues: their workers run above every normal thread of an application
  // (they end its requests) and below its time-critical ones.
  kSystemWorker,
  kTimeCritical,  // THREAD_PRIORITY_TIME_CRITICAL, or registered as a pro-audio thread
  kDispatch,      // DISPATCH_LEVEL and above: DPCs, timer expiry, a spin lock's holder
  kClock,         // the clock that fires timers and paces the bus: it is the hardware
};

// The host's fixed priority for a level (0 for kNormal).
int host_fifo_priority(HostLevel level);

// Whether the host grants the fixed-priority class to this process; empty when it does, else the
// reason. Asked of the host once per process.
const std::string& host_priorities_refused();

// Makes `mutex` (unlocked, unused) lend its waiters' fixed priority to its holder.
void host_make_priority_inheriting(std::mutex& mutex);

// Puts the calling host thread at `level`. False (and the thread unchanged) when the host refuses.
bool host_set_level(HostLevel level);

}  // namespace kern
