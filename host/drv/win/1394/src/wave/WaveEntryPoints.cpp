/*
 * These are the calls the class drivers make through their interface, each turning bus_context
 * into the system object. Submits go straight to the queue functions, which take the configuration
 * mutex themselves. Removes take no mutex: each runs under a WaveCall and touches the streams only
 * when no reconfiguration is under way; otherwise it returns null. Run calls only store a running
 * byte.
 */
#include "WaveEntryPoints.h"

#include "CapturePath.h"
#include "RenderPath.h"
#include "SharedWord.h"
#include "Staging.h"
#include "SystemObject.h"
#include "WaveCall.h"

namespace orvane {

namespace {

SystemObject& wave_sys_of(PVOID bus_context) {
  return *static_cast<SystemObject*>(bus_context);
}

}  // namespace

BOOLEAN KOVA_CLASS_CALL render_submit(PVOID bus_context, PVOID tag, PVOID data, ULONG bytes) {
  return render_queue(wave_sys_of(bus_context), tag, static_cast<const UCHAR*>(data), bytes);
}

BOOLEAN KOVA_CLASS_CALL capture_submit(PVOID bus_context, PVOID tag, PVOID buffer,
                                       ULONG capacity) {
  return capture_queue(wave_sys_of(bus_context), tag, buffer, capacity);
}

BOOLEAN KOVA_CLASS_CALL ac3_submit(PVOID bus_context, PVOID tag, PVOID data, ULONG bytes) {
  return ac3_queue(wave_sys_of(bus_context), tag, static_cast<const UCHAR*>(data), bytes);
}

PVOID KOVA_CLASS_CALL render_remove(PVOID bus_context, PVOID tag) {
  SystemObject& sys = wave_sys_of(bus_context);
  // The WaveCall stays counted until the return, so the quiesce cannot free the streams while the
  // take-back walks them.
  WaveCall call(sys);
  return call.open() ? render_take_back(sys, tag) : nullptr;
}

PVOID KOVA_CLASS_CALL capture_remove(PVOID bus_context, PVOID tag) {
  SystemObject& sys = wave_sys_of(bus_context);
  WaveCall call(sys);
  return call.open() ? staging_take_back(sys.listen(), tag) : nullptr;
}

// Takes back every AC-3 buffer, whatever the tag; none is completed.
PVOID KOVA_CLASS_CALL ac3_remove(PVOID bus_context, PVOID) {
  SystemObject& sys = wave_sys_of(bus_context);
  WaveCall call(sys);
  if (call.open()) ac3_take_all(sys);
  return nullptr;
}

// The engines read the running bytes at DISPATCH_LEVEL without a lock.
void KOVA_CLASS_CALL render_run(PVOID bus_context, BOOLEAN run) {
  // Any nonzero BOOLEAN is stored as 1.
  shared_store(wave_sys_of(bus_context).wdm_render_running, UCHAR(run != FALSE));
}

void KOVA_CLASS_CALL capture_run(PVOID bus_context, BOOLEAN run) {
  shared_store(wave_sys_of(bus_context).wdm_capture_running, UCHAR(run != FALSE));
}

void KOVA_CLASS_CALL ac3_run(PVOID bus_context, BOOLEAN run) {
  shared_store(wave_sys_of(bus_context).wdm_ac3_running, UCHAR(run != FALSE));
}

}  // namespace orvane
