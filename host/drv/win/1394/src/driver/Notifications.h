// What happens when a device writes its notification quadlet: the address range's callback at
// DISPATCH_LEVEL and the work item that follows it at PASSIVE_LEVEL.
#pragma once

#include "SystemObject.h"
#include "ieee1394/1394.h"

namespace orvane {

// The context an address range hands its callback.
struct NotifyContext {
  ULONG slot;
  SystemObject* sys;
};

void notification_callback(PNOTIFICATION_INFO info);
// ORs `quadlet` (host order) into word `slot` of every client's DEVICE_NOTIFICATIONS.
void notification_fanout(SystemObject& sys, ULONG slot, ULONG quadlet);

}  // namespace orvane
