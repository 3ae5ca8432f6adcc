// The names users see: each MIDI interface's "FriendlyName" (from the model and port-name table)
// with its "CLSID", and the child device's own "FriendlyName". A key that cannot be opened or a
// text that cannot be had skips that name; start goes on.
#pragma once

#include <string>

#include "kernel/wdm.h"

namespace orvane::midi {

// The interface name of port `position` of the `model_instance`-th (0-based) device of `model`:
// model and port name from the table, else the generic name. ASCII.
std::string interface_friendly_text(ULONG model, ULONG model_instance, ULONG position);

void set_interface_friendly_name(PUNICODE_STRING link, ULONG model_instance, ULONG model,
                                 ULONG position);
void set_device_friendly_name(PDEVICE_OBJECT pdo, ULONG serial, bool output);

}  // namespace orvane::midi
