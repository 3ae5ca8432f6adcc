// What the object layer (driver, device and control-device objects) asks of the layers above it:
// the device manager, the isochronous streams, the child nodes and the control codes. The driver
// holds one DriverServices; the production one grows as those layers are built, and tests put a
// double in its place.
#pragma once

#include "kernel/wdm.h"

namespace orvane {

struct SystemObject;
struct DEVICE_RECORD;
class FirewireDriver;

class DriverServices {
 public:
  virtual ~DriverServices() = default;

  // ---- device manager ----
  // Registers a started device; `*slot` receives the slot (5 when none). `slot_hint` is the slot
  // the device already holds (5 when none), so a stop/start keeps it.
  virtual NTSTATUS device_arrival(SystemObject& sys, PDEVICE_OBJECT target, ULONG* slot,
                                  PUNICODE_STRING service_path, PDEVICE_OBJECT pdo,
                                  ULONG* generation) = 0;
  virtual ULONG device_removal(SystemObject& sys, ULONG slot) = 0;
  virtual NTSTATUS owner_release(SystemObject& sys, ULONG slot) = 0;
  // After a cancelled removal: forces a new claim of `owner` and asks for a reconfiguration.
  virtual void claim_rearm(SystemObject& sys, ULONG slot) = 0;
  virtual void bus_reset_followup(SystemObject& sys) = 0;
  virtual void client_event_set(SystemObject& sys, ULONG event) = 0;
  virtual void client_ready_clear(SystemObject& sys) = 0;
  virtual void asio_reset_request(SystemObject& sys) = 0;

  // ---- isochronous streams ----
  virtual void streams_stop_all(SystemObject& sys) = 0;
  virtual void streams_flush_staging(SystemObject& sys) = 0;
  virtual ULONG streams_destroy_all(SystemObject& sys) = 0;

  // ---- control codes and sessions ----
  virtual NTSTATUS device_control(SystemObject& sys, PIRP irp) = 0;
  // Per-file-object teardown when a client's handle goes: its ASIO session and its notification
  // client registration.
  virtual void asio_file_closed(SystemObject& sys, PFILE_OBJECT file) = 0;
  virtual void notification_file_closed(SystemObject& sys, PFILE_OBJECT file) = 0;

  // ---- child device nodes ----
  virtual NTSTATUS child_dispatch(FirewireDriver& driver, PDEVICE_OBJECT child, PIRP irp) = 0;

  // ---- what the device manager asks of the layers above it ----
  // Bodies of the reconfiguration and teardown work items (each frees nothing; the queue
  // functions own the work-item blocks).
  virtual void reconfigure(SystemObject& sys) = 0;
  virtual void teardown(SystemObject& sys) = 0;
  // Fixes the parent ID prefix of a device's enumeration entries.
  virtual void parent_prefix_fix(SystemObject& sys, ULONG slot) = 0;
  // Drops a device's MIDI child (input or output) and, when no device or no master is left, an
  // audio child that was never started or is already removed.
  virtual void child_midi_drop(SystemObject& sys, ULONG slot, bool input) = 0;
  virtual void child_audio_drop_unused(SystemObject& sys) = 0;
  // Whether a device's TX (or RX) entry `index` differs from what discovery cached.
  virtual NTSTATUS entry_changed(SystemObject& sys, DEVICE_RECORD& record, bool tx, ULONG index,
                                 bool* changed) = 0;
  // The clock master's timing changed: resynchronise the transmit streams, reset the receive
  // timing statistics, pause the ASIO clients.
  virtual void timing_changed(SystemObject& sys) = 0;

  // ---- what the reconfiguration asks of the stream, child and routing layers ----
  // Creates host stream `index` of `kind` for entry `entry` of the device in `slot`.
  virtual NTSTATUS stream_create(SystemObject& sys, ULONG slot, ULONG entry, ULONG index,
                                 ULONG kind) = 0;
  // Resets the engine's timing statistics, start flags and start reference.
  virtual void engine_reset(SystemObject& sys) = 0;
};

// The services as far as they are built today.
DriverServices& production_services();

}  // namespace orvane
