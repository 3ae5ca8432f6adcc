/*
 * Turns the device object's lifecycle into client notifications and registered handles, and passes
 * the firmware loader's progress to a callback the client sets. Arrival registers the handle
 * before notifying, and removal notifies before withdrawing it.
 */
#include "my_device.h"

#include "event_sink.h"
#include "live_handles.h"
#include "lock.h"
#include "trace.h"

namespace vesk::kova {

myDevice::myDevice() {
  trace_line("myDevice Constructor");
}

myDevice::~myDevice() {
  trace_line("myDevice Destructor");
  handle_withdrawn(handle_kind::device, this);
}

void myDevice::create_device(bus_impl* bus, const DEVICE_INFO& info) {
  create(bus, info);
  trace_line("myDevice Create()");
}

void myDevice::arrival() {
  handle_announced(handle_kind::device, this);
  notify_client(kKovaEventDeviceArrival, this);
}

void myDevice::removal() {
  // The handle stays good for the client's own removal handler.
  try {
    notify_client(kKovaEventDeviceRemoval, this);
  } catch (...) {
    // The handle is withdrawn even when the client notification throws; the failure is still
    // passed on.
    handle_withdrawn(handle_kind::device, this);
    throw;
  }
  handle_withdrawn(handle_kind::device, this);
}

void myDevice::progress(std::uint32_t percent, std::uint32_t) {
  // With no callback set the report is dropped. The opcode argument is ignored.
  if (progress_callback_) progress_callback_(progress_context_, percent);
}

void myDevice::set_progress_callback(progress_callback callback, void* context) {
  // The lock keeps the context and the callback from being set apart.
  lock_guard guard(this);
  progress_context_ = context;
  progress_callback_ = callback;
}

}  // namespace vesk::kova
