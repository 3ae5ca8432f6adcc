// Time in the platform's 100 ns units, and a plain delay of the calling thread.
#pragma once

#include "kernel/sync.h"

namespace kit {

constexpr LONGLONG kMicrosecond = 10;
constexpr LONGLONG kMillisecond = 10'000;
constexpr LONGLONG kSecond = 10'000'000;

// Blocks the calling thread (PASSIVE_LEVEL) for `interval_100ns` on the machine clock.
NTSTATUS delay(LONGLONG interval_100ns, kern::WaitSite site = {});

}  // namespace kit
