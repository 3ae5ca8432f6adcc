// The control device's user control codes: the dispatcher, the handlers it calls and what the
// setters share. Every handler runs under the dispatch mutex, at PASSIVE_LEVEL, after the
// dispatcher has checked the one buffer length its code requires.
#pragma once

#include <cstring>

#include "SystemObject.h"

namespace orvane {

// One buffered request as a handler sees it: input and output share `buffer`, which holds
// max(in, out) bytes.
struct ControlRequest {
  PIRP irp;
  PFILE_OBJECT file;
  UCHAR* buffer;
  ULONG in;
  ULONG out;

  template <typename Record>
  Record& as() {
    return *reinterpret_cast<Record*>(buffer);
  }
  ULONG u32(size_t index = 0) const {
    ULONG value;
    std::memcpy(&value, buffer + index * sizeof(ULONG), sizeof(value));
    return value;
  }
  void set_u32(ULONG value, size_t index = 0) {
    std::memcpy(buffer + index * sizeof(ULONG), &value, sizeof(value));
  }
};

using ControlHandler = NTSTATUS (*)(SystemObject& sys, ControlRequest& request);

// The device control of the control device: completes the request (or leaves it pending for a
// register work item) and returns its status.
NTSTATUS control_dispatch(SystemObject& sys, PIRP irp);

// ---- what the setters share ----------------------------------------------------------------------
// The bus parameters are locked while a parameter-locking ASIO client or a child audio stream is
// open.
bool parameters_locked(const SystemObject& sys);
// The common tail of a setter that changed a setting: with a device registered and no
// reconfiguration pending, InterfaceReady is cleared, ConfigChanged (and DeviceChanged when
// asked) set and the reconfiguration queued. A pending one reads the registry when it runs.
void reconfiguration_request(SystemObject& sys, bool device_changed = false);

// References a user event by the u32 handle a client sent, in the caller's access mode and with
// the right to signal it; null when the handle names no such event.
PKEVENT user_event_reference(ULONG handle, KPROCESSOR_MODE mode);

// ---- bus and device records ----------------------------------------------------------------------
NTSTATUS bus_clients_get(SystemObject& sys, ControlRequest& request);
NTSTATUS version_get(SystemObject& sys, ControlRequest& request);
NTSTATUS bus_state_get(SystemObject& sys, ControlRequest& request);
NTSTATUS device_status_get(SystemObject& sys, ControlRequest& request);
NTSTATUS bus_counters_get(SystemObject& sys, ControlRequest& request);
NTSTATUS bus_counters_clear(SystemObject& sys, ControlRequest& request);
NTSTATUS bus_notifications_get(SystemObject& sys, ControlRequest& request);
NTSTATUS bus_channels_get(SystemObject& sys, ControlRequest& request);
NTSTATUS bus_speaker_map_get(SystemObject& sys, ControlRequest& request);
// Fills `count` and `devices` from the slots that hold a device that is not removed, packed.
NTSTATUS device_list_copy(SystemObject& sys, uint32_t* count, DEVICE_INFO (&devices)[kDevices]);

// ---- register requests (pended; a work item completes them) -------------------------------------
NTSTATUS device_ohci_read(SystemObject& sys, ControlRequest& request);
NTSTATUS device_ohci_write(SystemObject& sys, ControlRequest& request);

// ---- bus settings ------------------------------------------------------------------------------
NTSTATUS buffer_size_set(SystemObject& sys, ControlRequest& request);
NTSTATUS buffer_size_min_get(SystemObject& sys, ControlRequest& request);
NTSTATUS wdm_enable_set(SystemObject& sys, ControlRequest& request);
NTSTATUS wdm_enable_get(SystemObject& sys, ControlRequest& request);
NTSTATUS operation_mode_set(SystemObject& sys, ControlRequest& request);
NTSTATUS operation_mode_get(SystemObject& sys, ControlRequest& request);
NTSTATUS speaker_config_get(SystemObject& sys, ControlRequest& request);
NTSTATUS speaker_config_set(SystemObject& sys, ControlRequest& request);
NTSTATUS clock_source_set(SystemObject& sys, ControlRequest& request);
NTSTATUS sample_rate_set(SystemObject& sys, ControlRequest& request);
NTSTATUS master_set(SystemObject& sys, ControlRequest& request);
// The stored speaker mask of a side (nonzero `output`: render, "Out Speaker Config"; 0: capture),
// created with its default when missing. STATUS_UNSUCCESSFUL when it cannot be read.
NTSTATUS speaker_mask_read(SystemObject& sys, ULONG output, ULONG* mask);
// Shared with the class drivers' speaker-configuration request (render side: output 1).
NTSTATUS speaker_config_apply(SystemObject& sys, ULONG mask, ULONG output);
// The smallest buffer size in samples the stream geometry allows at the stored rate.
ULONG min_buffer_size(SystemObject& sys);
// Raises "Buffer Size In Samples" to min_buffer_size unless the operation mode is 0.
NTSTATUS buffer_size_raise(SystemObject& sys);
// The rate setter for a rate index, shared with the tools' rate requests. The caller holds the
// dispatch mutex and not the configuration mutex; a change of rate band takes both for a while.
NTSTATUS sample_rate_change(SystemObject& sys, ULONG rate_index);

// ---- device settings, routing and notification clients ----------------------------------------
NTSTATUS device_disabled_set(SystemObject& sys, ControlRequest& request);
NTSTATUS device_nickname_set(SystemObject& sys, ControlRequest& request);
NTSTATUS speaker_map_set(SystemObject& sys, ControlRequest& request);
NTSTATUS ac3_route_set(SystemObject& sys, ControlRequest& request);
NTSTATUS bus_notifications_set(SystemObject& sys, ControlRequest& request);

// ---- ASIO sessions -----------------------------------------------------------------------------
NTSTATUS asio_open(SystemObject& sys, ControlRequest& request);
NTSTATUS asio_info_get(SystemObject& sys, ControlRequest& request);
NTSTATUS asio_close(SystemObject& sys, ControlRequest& request);
NTSTATUS asio_buffers_create(SystemObject& sys, ControlRequest& request);
NTSTATUS asio_buffers_dispose(SystemObject& sys, ControlRequest& request);
// The client named by a request when it is the caller's own; kClients otherwise.
ULONG asio_callers_client(const SystemObject& sys, const ControlRequest& request, ULONG client);
// Releases every channel buffer of client k, in the process that mapped them, after the streams
// let go of them.
void asio_buffers_free(SystemObject& sys, ULONG k);
// The stream that carries global channel i of a side (talk streams for outputs, listen streams
// for inputs) and the channel within it; null when the channel-name table names a stream or
// channel that does not exist.
IsochStream* asio_carrier(SystemObject& sys, bool output, ULONG i, ULONG* channel);
// Client k's per-stream state, changed in every stream under its PCM pending-list lock (the lock
// the engines hold for a whole list): its buffers registered in the streams that carry their
// channels; every stream's buffers for it cleared; armed to start at `position` in the double
// buffer (aligned by the engines at the start cycle); stopped (no longer running, acknowledged).
void asio_streams_register(SystemObject& sys, ULONG k);
void asio_streams_forget(SystemObject& sys, ULONG k);
void asio_streams_arm(SystemObject& sys, ULONG k, ULONG position);
void asio_streams_stop(SystemObject& sys, ULONG k);
NTSTATUS asio_buffer_size_get(SystemObject& sys, ControlRequest& request);
NTSTATUS asio_start(SystemObject& sys, ControlRequest& request);
NTSTATUS asio_stop(SystemObject& sys, ControlRequest& request);
// Starts client k (open, with buffers, not running) on a cycle ~110 cycles ahead of the master's
// cycle time; STATUS_UNSUCCESSFUL when that cannot be read. Stops it: out of the running list and
// of every stream. Both under the dispatch mutex.
NTSTATUS asio_client_start(SystemObject& sys, ULONG k);
void asio_client_stop(SystemObject& sys, ULONG k);
// The engines' start cycle (0..63999, never 0) 110 cycles after a 32-bit cycle time.
ULONG asio_start_cycle(ULONG cycle_time);
// The clock master's timing changed: every open client with buffers that runs is stopped and
// marked, and a work item (counted in notification_work_outstanding) starts the marked ones
// again; one that fails requests the reset signal. The dispatch mutex is held.
void asio_timing_pause(SystemObject& sys);
NTSTATUS asio_sample_rate_set(SystemObject& sys, ControlRequest& request);
NTSTATUS asio_sample_rate_check(SystemObject& sys, ControlRequest& request);
// Ends the session of a handle that goes (cleanup, in the owner's process); takes the dispatch
// mutex.
void asio_file_closed(SystemObject& sys, PFILE_OBJECT file);
// The open's values (everything but the client, the addresses and the names); sets the ASIO
// buffer size of the system object to half the double buffer.
void asio_values_fill(SystemObject& sys, ASIO_OPEN& record);
// Frames of both halves together, from the stored buffer size and operation mode as they are now.
ULONG asio_double_buffer(SystemObject& sys);
void asio_buffer_sizes(SystemObject& sys, ASIO_BUFFER_SIZE& record);
// Frames by which the input latency is corrected at a rate and operation mode.
LONG latency_adjust(ULONG rate_hz, ULONG mode);
// Whether a rate change must wait: a parameter-locking session other than the one of `file` is
// open, or a child audio stream.
bool asio_rate_locked(const SystemObject& sys, PFILE_OBJECT file);
// Queues the change to sys.asio_requested_rate, asked for on `file`, two seconds from now.
NTSTATUS asio_rate_work_queue(SystemObject& sys, PFILE_OBJECT file);
// What every rate change shares: the audio children take the new rate and their class drivers
// hear it, once per registered direction, at DISPATCH_LEVEL inside the child list's lock ...
void children_rate_changed(SystemObject& sys, ULONG hz);
// ... and a rate outside the running band stops the streams before the rebuild, or hands over to
// the teardown when an audio child outlives the stop. Needs the configuration mutex, then the
// dispatch mutex.
void rate_band_leave(SystemObject& sys);

}  // namespace orvane
