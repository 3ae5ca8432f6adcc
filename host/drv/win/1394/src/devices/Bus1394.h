// Requests to the 1394 bus driver below a device: one synchronous request block at a time.
#pragma once

#include "ieee1394/1394.h"

namespace orvane {

// Sends `irb` down to `target` as an internal device control and waits for it. PASSIVE_LEVEL.
NTSTATUS bus_request(PDEVICE_OBJECT target, IRB& irb);
// The bus's current generation count.
NTSTATUS bus_generation(PDEVICE_OBJECT target, ULONG* generation);

}  // namespace orvane
