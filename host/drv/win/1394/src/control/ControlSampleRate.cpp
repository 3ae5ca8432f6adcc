// The common sample rate chosen by the user: the stored index, the class drivers' notice and the
// rebuild, across a stop of the streams when the rate band changes.
#include "Children.h"
#include "Clock.h"
#include "Control.h"
#include "DeviceTable.h"
#include "FirewireDriver.h"
#include "Reconfigure.h"
#include "Settings.h"
#include "kernel/emu/Kernel.h"
#include "kit/Mutex.h"
#include "orvane/format/rates.h"

namespace orvane {

namespace {

constexpr ULONG kSampleRateIndexMax = 6;

// The streams must stop before the rate leaves its band; the stop needs the configuration mutex,
// which ranks before the dispatch mutex the caller holds. Returns holding only the dispatch mutex
// again. What happened while the dispatch mutex was free is read afresh by the rebuild.
void band_change(SystemObject& sys) {
  sys.dispatch_mutex->unlock();
  sys.config_mutex->lock();
  sys.dispatch_mutex->lock();
  rate_band_leave(sys);
  sys.dispatch_mutex->unlock();
  sys.config_mutex->unlock();
  sys.dispatch_mutex->lock();
}

}  // namespace

// Tells every running audio child's class driver the new rate, each stream direction once,
// inside the child list's lock (DISPATCH_LEVEL): a registration withdrawn under that lock is
// never called afterwards, and a child that is not running has no adapter to call. The node's
// own rate follows, for the stream information it hands out.
void children_rate_changed(SystemObject& sys, ULONG hz) {
  if (sys.driver == nullptr) return;
  sys.driver->children().for_each([hz](CHILD_EXTENSION& child) {
    if (child.type != kChildTypeAudio) return;
    child.sample_rate = hz;
    if (!child_running(child)) return;
    for (ULONG direction : {kChildCapture, kChildRender})
      if (child.rate_changed[direction] != nullptr)
        child.rate_changed[direction](child.rate_context[direction], hz);
  });
}

void rate_band_leave(SystemObject& sys) {
  if (NT_SUCCESS(stop_for_rate_change(sys))) {
    reconfiguration_request(sys, true);
    return;
  }
  // An audio child outlived the stop: a teardown starts afresh once it is gone. The change
  // itself was made. Ready goes first, so no client reads the state in the middle of it.
  client_ready_clear(sys);
  client_event_set(sys, kBusNotificationConfigChanged);
  client_event_set(sys, kBusNotificationDeviceChanged);
  teardown_queue(sys, true);
}

NTSTATUS sample_rate_change(SystemObject& sys, ULONG rate_index) {
  if (!sys.dispatch_mutex->owned() || sys.config_mutex->owned())
    kern::verifier_stop("sample_rate_change needs the dispatch mutex alone");
  if (rate_index > kSampleRateIndexMax) return STATUS_INVALID_PARAMETER;
  const ULONG hz = format::rate_index_to_hz(rate_index);
  ULONG stored = kDefaultSampleRateIndex;
  if (settings_read(sys.service_path, kSettingSampleRateIndex, &stored, kDefaultSampleRateIndex) !=
      STATUS_SUCCESS)
    return STATUS_UNSUCCESSFUL;
  // The rate a pending rebuild will run at already: nothing to do, locked or not.
  if (rate_index == stored) return STATUS_SUCCESS;
  if (parameters_locked(sys)) return STATUS_UNSUCCESSFUL;
  if ((sys.rate_caps & (1u << rate_index)) == 0) return STATUS_INVALID_PARAMETER;

  NTSTATUS status = settings_write(sys.service_path, kSettingSampleRateIndex, rate_index);
  if (!NT_SUCCESS(status)) return status;
  status = buffer_size_raise(sys);
  if (!NT_SUCCESS(status)) return status;
  children_rate_changed(sys, hz);
  if (sys.device_count == 0) return status;

  status = rate_band_check(sys, rate_index);
  if (NT_SUCCESS(status)) {
    reconfiguration_request(sys, true);
    return status;
  }
  band_change(sys);
  return STATUS_SUCCESS;
}

NTSTATUS sample_rate_set(SystemObject& sys, ControlRequest& request) {
  return sample_rate_change(sys, request.u32());
}

}  // namespace orvane
