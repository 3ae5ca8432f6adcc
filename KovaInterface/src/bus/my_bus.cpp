/*
 * Connects the bus to the client. Mount announces the bus handle and sends an arrival event,
 * unmount sends a removal event and withdraws the handle, and several of the base class's update
 * hooks become client events, each with a trace line. notified_ ties mount to unmount, so a
 * removal is sent only after a mount and then not again. The destructor stops the notification
 * thread before taking the lock and unmounting.
 */
#include "my_bus.h"

#include "event_sink.h"
#include "live_handles.h"
#include "trace.h"

namespace vesk::kova {

namespace {
void raise_update(const char* name, int kind, myBus* bus) {
  trace_line(name);
  notify_client(kind, bus);
}
}  // namespace

myBus::myBus() {
  trace_line("myBus Constructor");
}

myBus::~myBus() {
  trace_line("myBus Destructor");
  stop_notification_thread();
  lock_guard guard(this);
  if (notified_) myBus::unmount();
  handle_withdrawn(handle_kind::bus, this);
}

void myBus::mount() {
  trace_line("myBus Create()");
  bus::mount();
  handle_announced(handle_kind::bus, this);
  try {
    // A failed arrival notification is only traced. notified_ is still set, so unmount later sends
    // the removal.
    notify_client(kKovaEventBusArrival, this);
  } catch (const vesk::exception::base&) {
    trace_line("exception: bus not ready for access");
  }
  notified_ = true;
}

void myBus::unmount() {
  lock_guard guard(this);
  if (!notified_) return;
  // The handle stays good for the client's own removal handler, and goes whatever it does.
  struct withdraw_on_exit {
    myBus* bus;
    ~withdraw_on_exit() { handle_withdrawn(handle_kind::bus, bus); }
  } withdraw{this};
  bus::unmount();
  notify_client(kKovaEventBusRemoval, this);
  notified_ = false;
}

void myBus::update_clock() {
  raise_update("update_clock", kKovaEventUpdateClock, this);
}
void myBus::update_sync() {
  raise_update("update_sync", kKovaEventUpdateSync, this);
}
void myBus::update_io_size() {
  raise_update("update_io_size", kKovaEventUpdateIoSize, this);
}
void myBus::update_wdm() {
  raise_update("update_wdm", kKovaEventUpdateWdm, this);
}
void myBus::update_speaker(bool) {
  raise_update("update_speaker", kKovaEventUpdateSpeaker, this);
}
void myBus::update_speaker_map(bool, std::uint32_t) {
  raise_update("update_speaker_map", kKovaEventUpdateSpeakerMap, this);
}
void myBus::update_master() {
  raise_update("update_master", kKovaEventUpdateMaster, this);
}
void myBus::update_op_mode() {
  raise_update("update_op_mode", kKovaEventUpdateOpMode, this);
}

}  // namespace vesk::kova
