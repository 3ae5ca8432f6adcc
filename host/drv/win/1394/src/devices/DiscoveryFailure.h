// Devices whose discovery keeps failing the same way. A failure may pass (a busy bus, a device
// still starting), so the first one gives the pass up and a fresh one is tried; when the next
// pass fails alike, the device is left out of streaming and the others stream without it, until
// something could have changed it: it is plugged again, the bus resets, or it reports new
// sections.
//
// PASSIVE_LEVEL, under the configuration and dispatch mutexes.
#pragma once

#include <cstddef>

#include "DeviceRecord.h"

namespace orvane {

bool discovery_failed_alike(const DISCOVERY_FAILURE& a, const DISCOVERY_FAILURE& b);

// After a failed discovery, given how the device's discovery failed before it: true when the
// device is now left out (state kDeviceStateStreamFailed) and the pass may go on without it.
bool discovery_failure_settle(DEVICE_RECORD& record, const DISCOVERY_FAILURE& before);

// The device may try again at the next pass (arrival, bus reset, new sections reported).
void discovery_retry(DEVICE_RECORD& record);

// Says why a device is left out, for tools and the debug output; "" when it is not.
void discovery_failure_describe(const DEVICE_RECORD& record, char* out, size_t size);

}  // namespace orvane
