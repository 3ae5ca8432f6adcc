// Internal requests to the child node the driver runs on: built here, sent to the node and
// waited for at PASSIVE_LEVEL.
#pragma once

#include "kernel/wdm.h"

namespace orvane::midi {

struct BusAnswer {
  NTSTATUS status;
  ULONG_PTR information;
};

// Sends `code` with `record` as the system buffer and the given lengths to `lower`; the
// request's final status, or STATUS_INSUFFICIENT_RESOURCES when no packet can be had.
BusAnswer bus_request(PDEVICE_OBJECT lower, ULONG code, PVOID record, ULONG in, ULONG out);

}  // namespace orvane::midi
