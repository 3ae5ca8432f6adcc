// The dispatcher of the user control codes: one table of codes, the length each requires and the
// Information each returns.
#include "Control.h"
#include "kit/Mutex.h"

namespace orvane {

namespace {

// Which buffer length a code's `required` byte count is checked against; Nothing checks neither
// length.
enum class Checked { In, Out, Nothing };
// What Information a successful request returns.
enum class Returned {
  Out,           // the output length
  OutOrZero,     // the output length; 0 for any status but STATUS_SUCCESS
  Four,
  Twenty,
  Zero,
};

// One row per control code: `required` is compared with the input or output length that `checked`
// names, and a nonzero `required` also demands a system buffer.
struct ControlCode {
  ULONG code;
  Checked checked;
  ULONG required;
  Returned returned;
  ControlHandler handler;
};

// Looked up by linear scan, so only the first row with a given code is ever used. Two codes share
// the handler buffer_size_set.
constexpr ControlCode kCodes[] = {
    {kova::kIoctlBusClientsGet, Checked::Out, 12, Returned::Out, bus_clients_get},
    {kova::kIoctlAsioBufferSizeSet, Checked::In, 4, Returned::Out, buffer_size_set},
    {kova::kIoctlAsioBufferSizeGet, Checked::In, 20, Returned::Out, asio_buffer_size_get},
    {kova::kIoctlAsioOpen, Checked::In, 21844, Returned::Out, asio_open},
    {kova::kIoctlAsioBuffersCreate, Checked::In, 8172, Returned::Out, asio_buffers_create},
    {kova::kIoctlAsioBuffersDispose, Checked::In, 8, Returned::Out, asio_buffers_dispose},
    {kova::kIoctlAsioStart, Checked::In, 8, Returned::Out, asio_start},
    {kova::kIoctlAsioStop, Checked::In, 8, Returned::Out, asio_stop},
    {kova::kIoctlAsioClose, Checked::In, 8, Returned::Out, asio_close},
    {kova::kIoctlAsioInfoGet, Checked::In, 21844, Returned::Out, asio_info_get},
    {kova::kIoctlVersionGet, Checked::Out, 4, Returned::Four, version_get},
    {kova::kIoctlDeviceOhciRead, Checked::In, 16, Returned::OutOrZero, device_ohci_read},
    {kova::kIoctlDeviceOhciWrite, Checked::In, 16, Returned::OutOrZero, device_ohci_write},
    {kova::kIoctlBusStateGet, Checked::Out, 3808, Returned::OutOrZero, bus_state_get},
    {kova::kIoctlBusNotificationsSet, Checked::In, 24, Returned::Out, bus_notifications_set},
    {kova::kIoctlDeviceStatusGet, Checked::In, 24, Returned::Out, device_status_get},
    {kova::kIoctlDeviceNicknameSet, Checked::In, 512, Returned::Out, device_nickname_set},
    {kova::kIoctlAsioSampleRateSet, Checked::In, 12, Returned::Out, asio_sample_rate_set},
    {kova::kIoctlAsioSampleRateCheck, Checked::In, 12, Returned::Out, asio_sample_rate_check},
    {kova::kIoctlBusWdmEnableSet, Checked::In, 4, Returned::Out, wdm_enable_set},
    {kova::kIoctlBusWdmEnableGet, Checked::Out, 4, Returned::Four, wdm_enable_get},
    {kova::kIoctlBusBufferSizeSet, Checked::In, 4, Returned::Out, buffer_size_set},
    {kova::kIoctlBusClockSourceSet, Checked::In, 4, Returned::Out, clock_source_set},
    {kova::kIoctlBusSampleRateSet, Checked::In, 4, Returned::Out, sample_rate_set},
    {kova::kIoctlBusMasterSet, Checked::In, 8, Returned::Out, master_set},
    {kova::kIoctlDeviceDisabledSet, Checked::In, 88, Returned::Out, device_disabled_set},
    {kova::kIoctlBusCountersGet, Checked::Out, 20, Returned::Twenty, bus_counters_get},
    {kova::kIoctlBusOperationModeSet, Checked::In, 4, Returned::Out, operation_mode_set},
    {kova::kIoctlBusOperationModeGet, Checked::Out, 4, Returned::Four, operation_mode_get},
    {kova::kIoctlBusNotificationsGet, Checked::Out, 20, Returned::Out, bus_notifications_get},
    {kova::kIoctlBusSpeakerConfigGet, Checked::Out, 8, Returned::Out, speaker_config_get},
    {kova::kIoctlBusSpeakerConfigSet, Checked::In, 8, Returned::Out, speaker_config_set},
    {kova::kIoctlBusChannelsGet, Checked::Out, 35376, Returned::Out, bus_channels_get},
    {kova::kIoctlBusSpeakerMapGet, Checked::In, 12, Returned::Out, bus_speaker_map_get},
    {kova::kIoctlBusSpeakerMapSet, Checked::In, 12, Returned::Out, speaker_map_set},
    {kova::kIoctlBusAc3RouteSet, Checked::In, 8, Returned::Out, ac3_route_set},
    {kova::kIoctlBusBufferSizeMinGet, Checked::Out, 4, Returned::Four, buffer_size_min_get},
    {kova::kIoctlBusCountersClear, Checked::Nothing, 0, Returned::Zero, bus_counters_clear},
};
// Pins the table at 38 rows, so adding or removing a code fails to compile until this count is
// changed with it.
static_assert(sizeof(kCodes) / sizeof(kCodes[0]) == 38);

// Returns nullptr for an unknown code, which control_dispatch turns into STATUS_INVALID_PARAMETER.
const ControlCode* find_code(ULONG code) {
  for (const ControlCode& entry : kCodes)
    if (entry.code == code) return &entry;
  return nullptr;
}

// For example, with `out` 100: STATUS_SUCCESS gives 100 for Out and for OutOrZero; a warning
// status gives 100 for Out but 0 for OutOrZero; Four ignores `out` and gives 4.
ULONG_PTR information_of(const ControlCode& entry, NTSTATUS status, ULONG out) {
  // Errors copy nothing back; warnings (a busy channel list) still return what was filled.
  if (NT_ERROR(status)) return 0;
  switch (entry.returned) {
    case Returned::Out:
      return out;
    case Returned::OutOrZero:
      return status == STATUS_SUCCESS ? out : 0;
    case Returned::Four:
      return 4;
    case Returned::Twenty:
      return 20;
    case Returned::Zero:
      return 0;
  }
  return 0;
}

}  // namespace

// Builds the request from the IRP's stack location, checks it and runs its handler under the
// dispatch mutex, then completes the IRP with the handler's status. A pending request is the
// exception: it is returned without completing.
NTSTATUS control_dispatch(SystemObject& sys, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ControlRequest request{};
  request.irp = irp;
  request.file = stack->FileObject;
  request.buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  request.in = stack->Parameters.DeviceIoControl.InputBufferLength;
  request.out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;

  NTSTATUS status;
  ULONG_PTR information = 0;
  {
    // Every handler runs with this mutex held; sample_rate_change may drop and retake it while it
    // runs, so the mutex is held again when the handler returns.
    kit::MutexGuard guard(*sys.dispatch_mutex);
    const ControlCode* entry = find_code(code);
    // The device count is checked before the code is looked at, so with no device even an unknown
    // code fails with STATUS_UNSUCCESSFUL.
    if (sys.device_count == 0) {
      status = STATUS_UNSUCCESSFUL;
    } else if (entry == nullptr) {
      status = STATUS_INVALID_PARAMETER;
    } else if ((entry->checked == Checked::In && request.in < entry->required) ||
               (entry->checked == Checked::Out && request.out < entry->required) ||
               (entry->required != 0 && request.buffer == nullptr)) {
      status = STATUS_INVALID_PARAMETER;
    } else {
      status = entry->handler(sys, request);
      // A register request belongs to its work item from here on.
      if (status == STATUS_PENDING) return status;
      // `out` is the caller's output length, not a count of bytes the handler wrote.
      information = information_of(*entry, status, request.out);
    }
  }
  // Any failed check reaches this point with `information` still 0.
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace orvane
