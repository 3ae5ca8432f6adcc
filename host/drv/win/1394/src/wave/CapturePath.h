// The capture side of the class drivers' data path: empty staging records per listen stream at
// submit, filled by the receive engine, merged into the client's buffer by one work item.
#pragma once

#include "IsochStream.h"
#include "SystemObject.h"

namespace orvane {

// Queues one buffer (PASSIVE_LEVEL, takes the configuration mutex); FALSE queues nothing.
BOOLEAN capture_queue(SystemObject& sys, PVOID tag, PVOID buffer, ULONG capacity);

// The capture work item: merges every buffer whose records all came back (PASSIVE_LEVEL).
void capture_merge_all(SystemObject& sys);

}  // namespace orvane
