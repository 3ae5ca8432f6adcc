// The one work item that rebuilds the whole bus configuration, the teardown that precedes a
// fresh start, and the stop before a change of rate band.
#pragma once

#include "SystemObject.h"

namespace orvane {

// The Winlogon key: once it opens, the system is far enough up for the rebuild.
inline constexpr char16_t kRegistryReadyKey[] =
    u"\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";

void reconfigure(SystemObject& sys);
void teardown(SystemObject& sys);
// Called with the configuration mutex, then the dispatch mutex held (a verifier stop otherwise).
NTSTATUS stop_for_rate_change(SystemObject& sys);

// Start cycle: seconds + 2 (mod 128), the cycle rounded down to a multiple of 16 plus 1, the
// offset kept.
constexpr ULONG start_cycle_time(ULONG t) {
  return ((t & 0xFE000000u) + 0x04000000u) | (t & 0x01FF0FFFu) | 0x1000u;
}
static_assert(start_cycle_time((127u << 25) | (7995u << 12) | 100u) ==
              ((1u << 25) | (7985u << 12) | 100u));

}  // namespace orvane
