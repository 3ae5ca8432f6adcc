// The driver entry of OrvaneFirewireMidi, the port-class MIDI driver of the bus driver's MIDI
// child nodes.
#pragma once

#include "kernel/wdm.h"

namespace orvane::midi {

NTSTATUS OrvaneFirewireMidiDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

}  // namespace orvane::midi
