// The bus's isochronous state: the resource manager's channel and bandwidth registers, how far
// the cycle timer runs ahead of the machine clock, the fault knobs and the counters.
//
// Fault model the host's bus driver and its function drivers must survive: a resource request
// refused because channels or bandwidth ran out; host talk cycles that are skipped (the data goes
// out later than its slot); a listen channel that goes quiet; a descriptor list that completes
// with an error; the cycle timer jumping.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ieee1394/emu/Isoch.h"
#include "kernel/types.h"
#include "kernel/emu/LendingMutex.h"

namespace sim {

struct IsochCounters {
  uint64_t cycles = 0;          // cycles run
  uint64_t host_packets = 0;    // sent by the host
  uint64_t device_packets = 0;  // sent by device nodes
  uint64_t to_host = 0;         // packets handed to the host
  uint64_t to_devices = 0;      // packets handed to device nodes (one per receiving node)
  uint64_t collisions = 0;      // a second talker on a channel within one cycle
  uint64_t muted = 0;           // packets kept from the host by mute_listen
  uint64_t skipped = 0;         // host talk cycles skipped on purpose
  uint64_t list_faults = 0;     // descriptor lists completed with an injected status
  uint64_t bandwidth_refused = 0;  // bandwidth requests refused: the cycle had no room left
};

// Under the bus lock, except where a field says otherwise.
struct BusIsochState {
  uint64_t channels_free = ~0ull;  // bit n: channel n can be handed out
  uint32_t bandwidth_budget = 0;   // bytes per cycle at S400
  uint32_t bandwidth_used = 0;
  std::atomic<uint64_t> offset_ticks{0};  // how far the timer runs ahead of the machine clock
  uint64_t listen_mute = 0;               // channels kept from the host
  uint32_t talk_skip[ieee1394::kIsochChannels] = {};  // host talk cycles still to skip
  IsochCounters counters;

  // List faults: their own lock, since the bus driver asks for them inside a cycle.
  kern::LendingMutex fault_lock;
  std::atomic<uint32_t> faults_pending{0};
  uint32_t fault_count[ieee1394::kIsochChannels] = {};
  NTSTATUS fault_status[ieee1394::kIsochChannels] = {};
};

}  // namespace sim
