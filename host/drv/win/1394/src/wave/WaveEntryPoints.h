// The functions the bus driver hands to the audio class drivers with a stream open: queue a
// buffer, take one back, run or pause. bus_context is the system object.
#pragma once

#include "kova/class_interface.h"

namespace orvane {

BOOLEAN KOVA_CLASS_CALL render_submit(PVOID bus_context, PVOID tag, PVOID data, ULONG bytes);
BOOLEAN KOVA_CLASS_CALL capture_submit(PVOID bus_context, PVOID tag, PVOID buffer, ULONG capacity);
BOOLEAN KOVA_CLASS_CALL ac3_submit(PVOID bus_context, PVOID tag, PVOID data, ULONG bytes);

PVOID KOVA_CLASS_CALL render_remove(PVOID bus_context, PVOID tag);
PVOID KOVA_CLASS_CALL capture_remove(PVOID bus_context, PVOID tag);
PVOID KOVA_CLASS_CALL ac3_remove(PVOID bus_context, PVOID tag);

void KOVA_CLASS_CALL render_run(PVOID bus_context, BOOLEAN run);
void KOVA_CLASS_CALL capture_run(PVOID bus_context, BOOLEAN run);
void KOVA_CLASS_CALL ac3_run(PVOID bus_context, BOOLEAN run);

}  // namespace orvane
