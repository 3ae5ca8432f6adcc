// The buffer size: its setter, its floor and the raise that keeps the stored size above it.
#include "Control.h"
#include "Settings.h"
#include "orvane/format/rates.h"

namespace orvane {

// n comes from the stored rate index, not the running rate; e.g. with n = 8, 8 packets per talk
// descriptor (talk = 24) and 16 listen packets, the longer is 24 and the floor is 2 * 8 * 24 =
// 384.
ULONG min_buffer_size(SystemObject& sys) {
  ULONG index = kDefaultSampleRateIndex;
  settings_read(sys.service_path, kSettingSampleRateIndex, &index, kDefaultSampleRateIndex);
  const ULONGLONG n = format::syt_interval_ceil(format::rate_index_to_hz(index));
  // Two halves, each at least one talk descriptor's (three descriptors) or one listen list's
  // worth of packets, whichever is longer.
  const ULONGLONG talk = 3ull * sys.packets_per_talk_descriptor;
  const ULONGLONG listen = sys.listen_packets_per_list;
  const ULONGLONG size = 2 * n * (listen >= talk ? listen : talk);
  return size > 0xFFFFFFFFull ? 0xFFFFFFFFu : ULONG(size);
}

// In mode 0 the stored size is left alone; otherwise it is written back even when already at or
// above the floor.
NTSTATUS buffer_size_raise(SystemObject& sys) {
  ULONG mode = kDefaultOperationMode;
  const NTSTATUS read =
      settings_read(sys.service_path, kSettingOperationMode, &mode, kDefaultOperationMode);
  // A failed mode read passes its own status on, while a failed size read becomes
  // STATUS_UNSUCCESSFUL.
  if (!NT_SUCCESS(read)) return read;
  if (mode == 0) return STATUS_SUCCESS;
  ULONG size = kDefaultBufferSize;
  if (!NT_SUCCESS(settings_read(sys.service_path, kSettingBufferSize, &size, kDefaultBufferSize)))
    return STATUS_UNSUCCESSFUL;
  const ULONG floor = min_buffer_size(sys);
  if (size < floor) size = floor;
  return settings_write(sys.service_path, kSettingBufferSize, size);
}

NTSTATUS buffer_size_set(SystemObject& sys, ControlRequest& request) {
  const ULONG size = request.u32();
  if (size < 32 || size > 32768) return STATUS_INVALID_PARAMETER;
  ULONG stored = kDefaultBufferSize;
  if (!NT_SUCCESS(settings_read(sys.service_path, kSettingBufferSize, &stored, kDefaultBufferSize)))
    return STATUS_UNSUCCESSFUL;
  // An unchanged size writes nothing and starts no reconfiguration.
  if (size == stored) return STATUS_SUCCESS;
  const NTSTATUS written = settings_write(sys.service_path, kSettingBufferSize, size);
  if (!NT_SUCCESS(written)) return written;
  // In a nonzero mode the raise may overwrite the size just written, so the stored size can end
  // above the request; a failed raise leaves the written size but requests no reconfiguration.
  const NTSTATUS raised = buffer_size_raise(sys);
  if (!NT_SUCCESS(raised)) return STATUS_UNSUCCESSFUL;
  reconfiguration_request(sys);
  return raised;
}

NTSTATUS buffer_size_min_get(SystemObject& sys, ControlRequest& request) {
  request.set_u32(min_buffer_size(sys));
  return STATUS_SUCCESS;
}

}  // namespace orvane
