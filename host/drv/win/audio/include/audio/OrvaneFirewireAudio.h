// The driver entry of OrvaneFirewireAudio, the stream-class audio driver of the bus driver's
// audio child node.
#pragma once

#include "kernel/wdm.h"

namespace orvane::audio {

NTSTATUS OrvaneFirewireAudioDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

}  // namespace orvane::audio
