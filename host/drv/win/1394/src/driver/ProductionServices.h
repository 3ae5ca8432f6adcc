// The services of the layers above the object layer: the device table, the notification clients'
// events, the streams, the control codes, the child nodes and the reconfiguration. Tests derive
// from it to watch or replace single services.
#pragma once

#include "Services.h"
#include "SystemObject.h"

namespace orvane {

class ProductionServices : public DriverServices {
 public:
  NTSTATUS device_arrival(SystemObject& s, PDEVICE_OBJECT target, ULONG* slot,
                          PUNICODE_STRING service_path, PDEVICE_OBJECT pdo,
                          ULONG* generation) override;
  ULONG device_removal(SystemObject& s, ULONG slot) override;
  NTSTATUS owner_release(SystemObject& s, ULONG slot) override;
  void claim_rearm(SystemObject& s, ULONG slot) override;
  void bus_reset_followup(SystemObject& s) override;
  void client_event_set(SystemObject& s, ULONG event) override;
  void client_ready_clear(SystemObject& s) override;
  void asio_reset_request(SystemObject& s) override;
  void streams_stop_all(SystemObject& s) override;
  void streams_flush_staging(SystemObject& s) override;
  ULONG streams_destroy_all(SystemObject& s) override;
  NTSTATUS device_control(SystemObject& s, PIRP irp) override;
  void asio_file_closed(SystemObject& s, PFILE_OBJECT file) override;
  void notification_file_closed(SystemObject& s, PFILE_OBJECT file) override;
  NTSTATUS child_dispatch(FirewireDriver& driver, PDEVICE_OBJECT child, PIRP irp) override;
  void reconfigure(SystemObject& s) override;
  void teardown(SystemObject& s) override;
  void parent_prefix_fix(SystemObject& s, ULONG slot) override;
  void child_midi_drop(SystemObject& s, ULONG slot, bool input) override;
  void child_audio_drop_unused(SystemObject& s) override;
  NTSTATUS entry_changed(SystemObject& s, DEVICE_RECORD& record, bool tx, ULONG index,
                         bool* changed) override;
  void timing_changed(SystemObject& s) override;
  NTSTATUS stream_create(SystemObject& s, ULONG slot, ULONG entry, ULONG index,
                         ULONG kind) override;
  void engine_reset(SystemObject& s) override;
};

}  // namespace orvane
