// A device's status record: three of its registers read for the request and its running listen
// streams.
#include <cstring>

#include "Control.h"
#include "DeviceTable.h"
#include "IsochStream.h"
#include "IsochStreams.h"
#include "kova/registers.h"

namespace orvane {

namespace {

NTSTATUS global_quadlet_read(DEVICE_RECORD& record, ULONG field, uint32_t* value) {
  ULONG at = 0;
  NTSTATUS status = global_field_offset(record, field, &at);
  if (NT_SUCCESS(status)) status = register_read_quadlets(record, at, sizeof(*value), value);
  return status;
}

}  // namespace

NTSTATUS device_status_get(SystemObject& sys, ControlRequest& request) {
  const ULONG slot = request.as<DEVICE_STATUS>().idx;
  if (slot >= kDevices) return STATUS_INVALID_PARAMETER;
  DEVICE_STATUS status_record{};
  DEVICE_RECORD& record = sys.devices[slot];
  NTSTATUS status = STATUS_SUCCESS;
  if (device_active(record)) {
    // Read in this order; the first failure ends the request with the rest left 0.
    status = global_quadlet_read(record, kKovaGlobalStatus, &status_record.status);
    if (NT_SUCCESS(status))
      status = global_quadlet_read(record, kKovaGlobalExtStatus, &status_record.ext_status);
    if (NT_SUCCESS(status))
      status = global_quadlet_read(record, kKovaGlobalSampleRate, &status_record.sample_rate);
    if (NT_SUCCESS(status)) {
      ULONG running = 0;
      for (ULONG k = 0; k < kStreams && running < 2; ++k) {
        const IsochStream* stream = isoch_stream_at(sys, k, kStreamListen);
        if (stream != nullptr && stream->slot == slot && stream->started)
          status_record.stream_running[running++] = 1;
      }
    }
  }
  std::memcpy(request.buffer, &status_record, sizeof(status_record));
  return status;
}

}  // namespace orvane
