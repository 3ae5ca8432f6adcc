// The knobs of one simulated Kova device that a test sets before it is plugged in (or changes
// later with KovaDevice::set_options). Fault model the host must survive: a device that is slow
// or never accepts a clock, one already owned by another host, one that keeps its owner through
// resets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "kova/registers.h"
#include "sim/FirmwareLoader.h"

namespace sim {

// How long a real unit takes to lock to a newly selected clock: 100 ns units.
inline constexpr int64_t kTypicalClockAcceptDelay100ns = 20 * 10'000;  // 20 ms

struct KovaDeviceOptions {
  // Time from each `clock_select` write to the clock-accepted notification (0x20) that follows
  // it, in 100 ns units of machine time; nullopt = the device never accepts (the default, which
  // makes every clock wait of a host run to its time-out; kTypicalClockAcceptDelay100ns is what
  // a real unit takes). Needs a scheduler.
  std::optional<int64_t> clock_accept_delay_100ns;
  // `owner` right after the reset that puts the device on a bus: another host's value makes it
  // owned elsewhere from the start (a later reset clears it unless kept).
  uint64_t owner_at_plug_in = kVESK_KOVA_NO_OWNER;
  // Resets leave `owner` as it is (a real device clears it at every reset).
  bool keep_owner_across_reset = false;
  // Register accesses the log keeps, the oldest dropped first (entries); 0 = no log.
  size_t log_capacity = 4096;
  // The firmware loader: its operations' knobs, checksum rule and factory firmware (read when
  // the device is made; the knobs at every operation).
  FirmwareLoaderOptions loader;
};

}  // namespace sim
