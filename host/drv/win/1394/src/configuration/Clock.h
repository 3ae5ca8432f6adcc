// The clock master, its clock source and the common sample rate, written into every device, and
// the timing parameters the operation mode gives the stream engine. Runs inside the
// reconfiguration with the configuration and dispatch mutexes held.
#pragma once

#include "SystemObject.h"

namespace orvane {

constexpr ULONG kClockArx1 = 8;       // what every device but the master follows
constexpr ULONG kClockInternal = 12;  // the master's own clock
constexpr LONGLONG kClockAcceptWait = 2'000'000;  // 0.2 s

void clock_defaults(SystemObject& sys);
// `refused`: a mask of slots that could not stream as master in this pass; they give way like
// an inactive master.
NTSTATUS master_choose(SystemObject& sys, ULONG refused = 0);
NTSTATUS master_clock_read(SystemObject& sys);
NTSTATUS clock_source_choose(SystemObject& sys);
NTSTATUS rate_choose(SystemObject& sys);
NTSTATUS clock_select_write(SystemObject& sys, DEVICE_RECORD& record, ULONG slot);
// Writes every device that takes part and waits (at most 0.2 s) for their acceptance. A failed
// write sets the children-rebuild flag and returns its status.
NTSTATUS clock_select_all(SystemObject& sys);
// `k` is the stream engine's packets per talk data descriptor.
void timing_from_operation_mode(SystemObject& sys, ULONG k);
NTSTATUS rate_band_check(const SystemObject& sys, ULONG new_index);

// Whether a device takes part in the clock: registered, and neither disabled, failed nor owned
// by another host.
bool clock_participant(const DEVICE_RECORD& record);

}  // namespace orvane
