// The services of the layers above the object layer, as far as they are built: the device table,
// the notification clients' events and their close path. The rest answers as the driver without
// those layers does (nothing to stop, no control codes, no children), and the reconfiguration is
// a stand-in that only discovers ownership. Tests derive from it to watch or replace single
// services.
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
  void asio_reset_fire(SystemObject& s) override;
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
  void stream_restart_queue(SystemObject& s) override;
  void timing_changed(SystemObject& s) override;
  NTSTATUS stream_create(SystemObject& s, ULONG slot, ULONG entry, ULONG index,
                         ULONG kind) override;
  NTSTATUS stream_start_listen(SystemObject& s, ULONG index, ULONG start) override;
  void streams_take_out(SystemObject& s, ULONG slot) override;
  ULONG packets_per_talk_descriptor(SystemObject& s) override;
  void engine_reset(SystemObject& s) override;
  NTSTATUS child_audio_drop(SystemObject& s, bool* dropped) override;
  bool child_audio_lingers(SystemObject& s) override;
  bool child_midi_lingers(SystemObject& s) override;
  NTSTATUS child_audio_create(SystemObject& s) override;
  NTSTATUS child_midi_create(SystemObject& s, ULONG slot, bool input, bool* created) override;
  void routing_default_append(SystemObject& s, ULONG kind, ULONG index) override;
  NTSTATUS speaker_routing(SystemObject& s) override;
  NTSTATUS ac3_routing(SystemObject& s, ULONG* slot) override;
};

}  // namespace orvane
