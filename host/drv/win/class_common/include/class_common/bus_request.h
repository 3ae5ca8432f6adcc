// Internal requests from a class driver to the child node it runs on: built here, sent to the
// node and waited for at PASSIVE_LEVEL.
#pragma once

#include "kernel/wdm.h"

namespace orvane::class_common {

struct BusAnswer {
  NTSTATUS status;
  ULONG_PTR information;
};

// A request packet for `lower`, taken ahead of the request that needs it; null without one.
PIRP bus_packet(PDEVICE_OBJECT lower);
void bus_packet_free(PIRP irp);

// Sends `code` with `record` as the system buffer and the given lengths to `lower` on `irp`
// (from bus_packet; freed here); the request's final status.
BusAnswer bus_request_on(PIRP irp, PDEVICE_OBJECT lower, ULONG code, PVOID record, ULONG in,
                         ULONG out);
// The same on a packet of its own; STATUS_INSUFFICIENT_RESOURCES when none can be had.
BusAnswer bus_request(PDEVICE_OBJECT lower, ULONG code, PVOID record, ULONG in, ULONG out);

}  // namespace orvane::class_common
