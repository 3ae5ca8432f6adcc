// The recording stub minidriver (see stub_minidriver.h).
#include "stub_minidriver.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ks_test {

namespace {

// Set by stub_use and read by every callback below. Each callback runs only while a test has a
// script installed.
StubScript* script_ = nullptr;

// Fields in order: id, get support, minimum property size of 24 (one KSPROPERTY), minimum data
// size of 4, set support.
constexpr KSPROPERTY_ITEM kAudioItems[] = {{KSPROPERTY_AUDIO_CHANNEL_CONFIG, TRUE, 24, 4, TRUE}};
constexpr KSPROPERTY_ITEM kPinItems[] = {{KSPROPERTY_PIN_GLOBALCINSTANCES, TRUE, 32, 8, FALSE}};
// Audio comes first, so the class reports it to the stub as device set 0.
constexpr KSPROPERTY_SET kSets[] = {{&KSPROPSETID_Audio, 1, kAudioItems},
                                    {&KSPROPSETID_Pin, 1, kPinItems}};
// The only stream-level item. A GET needs 16 data bytes, and the stub answers it in
// receive_control.
constexpr KSPROPERTY_ITEM kStreamItems[] = {{KSPROPERTY_AUDIO_POSITION, TRUE, 24, 16, FALSE}};
constexpr KSPROPERTY_SET kStreamSets[] = {{&KSPROPSETID_Audio, 1, kStreamItems}};

// One audio range per stream (its SampleSize names the stream).
KSDATARANGE kRanges[2] = {
    {sizeof(KSDATARANGE), 0, 1, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
     KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
    {sizeof(KSDATARANGE), 0, 2, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
     KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}};
// A one-entry format array per stream, pointing at that stream's range.
PKSDATAFORMAT kRangeLists[2][1] = {{&kRanges[0]}, {&kRanges[1]}};

// An audio range matches and gets the stream's own range as the format.
NTSTATUS intersect(PHW_STREAM_REQUEST_BLOCK srb) {
  const STREAM_DATA_INTERSECT_INFO& info = *srb->CommandData.IntersectInfo;
  // Only audio major formats match, and only streams 0 and 1 have ranges.
  if (!(info.DataRange->MajorFormat == KSDATAFORMAT_TYPE_AUDIO) || info.StreamNumber > 1)
    return STATUS_NO_MATCH;
  // The size is set before the buffer checks, so a size query still learns that 64 bytes are
  // needed.
  srb->ActualBytesTransferred = sizeof(KSDATAFORMAT);
  // A zero-length buffer is a size query and is answered with STATUS_BUFFER_OVERFLOW; a non-zero
  // buffer below 64 bytes is an error.
  if (info.SizeOfDataFormatBuffer == 0) return STATUS_BUFFER_OVERFLOW;
  if (info.SizeOfDataFormatBuffer < sizeof(KSDATAFORMAT)) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(info.DataFormatBuffer, &kRanges[info.StreamNumber], sizeof(KSDATAFORMAT));
  return STATUS_SUCCESS;
}

// The device extension holds the topology and its category array, so the topology pointer handed
// back in the stream header points into memory that lives as long as the device.
struct StubExtension {
  KSTOPOLOGY topology;
  GUID categories[8];
};

void receive_data(PHW_STREAM_REQUEST_BLOCK srb);
void receive_control(PHW_STREAM_REQUEST_BLOCK srb);

void log_call(PHW_STREAM_REQUEST_BLOCK srb) {
  // Requests with no stream object are recorded under stream number ~0u. The property and buffer
  // fields stay zero unless set below.
  StubCall call{srb->Command, KeGetCurrentIrql(), srb->HwDeviceExtension != nullptr,
                srb->StreamObject != nullptr ? srb->StreamObject->StreamNumber : ~0u, 0, 0, 0,
                0, KSSTATE_STOP};
  if (srb->Command == SRB_READ_DATA || srb->Command == SRB_WRITE_DATA)
    call.buffers = srb->NumberOfBuffers;
  if (srb->Command == SRB_SET_STREAM_STATE) call.state = srb->CommandData.StreamState;
  if (srb->Command == SRB_GET_STREAM_PROPERTY && srb->CommandData.PropertyInfo != nullptr) {
    call.property_set = srb->CommandData.PropertyInfo->PropertySetID;
    call.property_bytes = srb->CommandData.PropertyInfo->PropertyInputSize;
    call.data_bytes = srb->CommandData.PropertyInfo->PropertyOutputSize;
  }
  if ((srb->Command == SRB_GET_DEVICE_PROPERTY || srb->Command == SRB_SET_DEVICE_PROPERTY) &&
      srb->CommandData.PropertyInfo != nullptr) {
    call.property_set = srb->CommandData.PropertyInfo->PropertySetID;
    call.property_bytes = srb->CommandData.PropertyInfo->PropertyInputSize;
    call.data_bytes = srb->CommandData.PropertyInfo->PropertyOutputSize;
  }
  // Callbacks arrive from several threads, and tests read the log concurrently, so appends happen
  // under the script lock.
  std::lock_guard guard(script_->lock);
  script_->calls.push_back(call);
}

void complete(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status) {
  srb->Status = status;
  StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
}

// Handles device-level requests and returns their status; receive then completes the request, so
// nothing here notifies the class.
NTSTATUS answer(PHW_STREAM_REQUEST_BLOCK srb) {
  auto* extension = static_cast<StubExtension*>(srb->HwDeviceExtension);
  switch (srb->Command) {
    case SRB_INITIALIZE_DEVICE: {
      PPORT_CONFIGURATION_INFORMATION config = srb->CommandData.ConfigInfo;
      script_->class_device = config->ClassDeviceObject;
      script_->real_pdo = config->RealPhysicalDeviceObject;
      // The DescriptorTooSmall fault sizes the descriptor for zero streams while GET_STREAM_INFO
      // still reports script_->streams.
      const ULONG streams =
          script_->fault == Fault::DescriptorTooSmall ? 0 : script_->streams;
      config->StreamDescriptorSize =
          ULONG(sizeof(HW_STREAM_HEADER) + streams * sizeof(HW_STREAM_INFORMATION));
      return script_->initialize_status;
    }
    case SRB_GET_STREAM_INFO: {
      HW_STREAM_HEADER& header = srb->CommandData.StreamBuffer->StreamHeader;
      header.NumberOfStreams = script_->streams;
      header.SizeOfHwStreamInformation = sizeof(HW_STREAM_INFORMATION);
      header.NumDevPropArrayEntries = kStubPropertySets;
      header.DevicePropertiesArray = const_cast<PKSPROPERTY_SET>(kSets);
      // At most 8 categories fit the extension's array; any extra ones are dropped.
      const size_t n = std::min<size_t>(script_->categories.size(), 8);
      std::copy_n(script_->categories.begin(), n, extension->categories);
      extension->topology.CategoriesCount = ULONG(n);
      extension->topology.Categories = extension->categories;
      header.Topology = &extension->topology;
      // A minidriver that under-sized its descriptor claims streams it has no room for.
      if (script_->fault == Fault::DescriptorTooSmall) return STATUS_SUCCESS;
      for (ULONG i = 0; i < script_->streams; ++i) {
        HW_STREAM_INFORMATION& info = (&srb->CommandData.StreamBuffer->StreamInfo)[i];
        // Stream i allows i + 1 instances. Stream 0 is the input and the rest are outputs, and
        // only the first two get a format range.
        info.NumberOfPossibleInstances = i + 1;
        info.DataFlow = i == 0 ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
        if (i < 2) {
          info.NumberOfFormatArrayEntries = 1;
          info.StreamFormatsArray = kRangeLists[i];
        }
        info.NumStreamPropArrayEntries = 1;
        info.StreamPropertiesArray = const_cast<PKSPROPERTY_SET>(kStreamSets);
      }
      return STATUS_SUCCESS;
    }
    case SRB_INITIALIZATION_COMPLETE:
      return script_->complete_status;
    case SRB_GET_DEVICE_PROPERTY:
    case SRB_SET_DEVICE_PROPERTY:
      // The output size is echoed as transferred, so a GET returns exactly what the caller asked
      // for.
      srb->ActualBytesTransferred = srb->CommandData.PropertyInfo->PropertyOutputSize;
      return STATUS_SUCCESS;
    case SRB_UNINITIALIZE_DEVICE:
      return STATUS_SUCCESS;
    case SRB_GET_DATA_INTERSECTION:
      return intersect(srb);
    case SRB_OPEN_STREAM: {
      const PKSDATAFORMAT format = srb->CommandData.OpenFormat;
      const auto* bytes = reinterpret_cast<const UCHAR*>(format);
      script_->open_format.assign(bytes, bytes + format->FormatSize);
      // The open format is compared by address with the caller's, so this records whether the
      // class passed its own copy.
      script_->open_format_copied = format != script_->caller_format;
      // Data and control handlers are installed only for a stream that opens successfully.
      if (NT_SUCCESS(script_->open_status)) {
        srb->StreamObject->ReceiveDataPacket = receive_data;
        srb->StreamObject->ReceiveControlPacket = receive_control;
      }
      return script_->open_status;
    }
    case SRB_CLOSE_STREAM:
      return STATUS_SUCCESS;
    default:
      return STATUS_NOT_IMPLEMENTED;
  }
}

void complete_stream(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status) {
  srb->Status = status;
  StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

void receive_control(PHW_STREAM_REQUEST_BLOCK srb) {
  log_call(srb);
  switch (srb->Command) {
    case SRB_SET_STREAM_STATE:
      // A refused state is completed with an error and leaves script_->state at the last accepted
      // state.
      if (int(srb->CommandData.StreamState) == script_->refuse_state)
        return complete_stream(srb, STATUS_IO_DEVICE_ERROR);
      script_->state = srb->CommandData.StreamState;
      return complete_stream(srb, STATUS_SUCCESS);
    case SRB_GET_STREAM_STATE:
      srb->CommandData.StreamState = script_->state;
      return complete_stream(srb, STATUS_SUCCESS);
    case SRB_GET_STREAM_PROPERTY:
      // Every output byte is set to 0x5A and all of them are reported as transferred.
      std::memset(srb->CommandData.PropertyInfo->PropertyInfo, 0x5A,
                  srb->CommandData.PropertyInfo->PropertyOutputSize);
      srb->ActualBytesTransferred = srb->CommandData.PropertyInfo->PropertyOutputSize;
      return complete_stream(srb, STATUS_SUCCESS);
    case SRB_INDICATE_MASTER_CLOCK:
      return complete_stream(srb, STATUS_SUCCESS);
    default:
      return complete_stream(srb, STATUS_NOT_IMPLEMENTED);
  }
}

void receive_data(PHW_STREAM_REQUEST_BLOCK srb) {
  log_call(srb);
  switch (script_->data_mode) {
    // Held requests stay in the list until a test completes them, or until cancel or timeout takes
    // them back out.
    case DataMode::Hold: {
      std::lock_guard guard(script_->lock);
      script_->held.push_back(srb);
      return;
    }
    // The status is set but the class is never notified.
    case DataMode::ReturnUncompleted:
      srb->Status = STATUS_SUCCESS;
      return;
    case DataMode::CompleteNow:
    case DataMode::CompleteTwice:
      // Each buffer's DataUsed becomes 10 × (i + 1) before completion, whatever the completion
      // status.
      for (ULONG i = 0; i < srb->NumberOfBuffers; ++i)
        srb->CommandData.DataBufferArray[i].DataUsed = 10 * (i + 1);
      // CompleteTwice notifies the class a second time for the same SRB.
      if (script_->data_mode == DataMode::CompleteTwice)
        complete_stream(srb, script_->data_status);
      return complete_stream(srb, script_->data_status);
  }
}

// A held stream request, taken out of the held list; null when it is not held.
bool unhold(PHW_STREAM_REQUEST_BLOCK srb) {
  // Returns false when the request is not in the held list, so it is never completed twice.
  std::lock_guard guard(script_->lock);
  auto found = std::find(script_->held.begin(), script_->held.end(), srb);
  if (found == script_->held.end()) return false;
  script_->held.erase(found);
  return true;
}

void receive(PHW_STREAM_REQUEST_BLOCK srb) {
  log_call(srb);
  const NTSTATUS status = answer(srb);
  // Fault injection applies only to the one command named by fault_on. Every other command is
  // completed exactly once.
  if (script_->fault_on == srb->Command) {
    if (script_->fault == Fault::ReturnUncompleted) {
      srb->Status = status;
      return;
    }
    if (script_->fault == Fault::CompleteTwice) complete(srb, status);
  }
  complete(srb, status);
}

void cancel(PHW_STREAM_REQUEST_BLOCK srb) {
  log_call(srb);
  // Device requests are always completed as cancelled. Stream requests are completed only if they
  // are still held and cancels are not being ignored.
  if (srb_is_device_request(srb->Command)) return complete(srb, STATUS_CANCELLED);
  if (!script_->ignore_cancel && unhold(srb)) complete_stream(srb, STATUS_CANCELLED);
}

void timeout(PHW_STREAM_REQUEST_BLOCK srb) {
  log_call(srb);
  // A timed-out device request is not completed here: the class is only told the device can take
  // its next request.
  if (srb_is_device_request(srb->Command))
    return StreamClassDeviceNotification(ReadyForNextDeviceRequest, srb->HwDeviceExtension);
  if (script_->ignore_cancel || !unhold(srb)) return;
  // A reclaimed stream request reports no data in any buffer but completes with success.
  for (ULONG i = 0; i < srb->NumberOfBuffers; ++i) srb->CommandData.DataBufferArray[i].DataUsed = 0;
  complete_stream(srb, STATUS_SUCCESS);
}

}  // namespace

PHW_STREAM_REQUEST_BLOCK StubScript::take_held(size_t index) {
  std::lock_guard guard(lock);
  // An index past the end yields null rather than throwing.
  if (index >= held.size()) return nullptr;
  PHW_STREAM_REQUEST_BLOCK srb = held[index];
  held.erase(held.begin() + ptrdiff_t(index));
  return srb;
}

void complete_stream_at_dispatch(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status) {
  KIRQL old_irql;
  // Raised to DISPATCH_LEVEL, as an interrupt-driven completion would be, then restored to the
  // caller's level.
  KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
  complete_stream(srb, status);
  KeLowerIrql(old_irql);
}

std::vector<StubCall> StubScript::take() {
  std::lock_guard guard(lock);
  // Hands the whole log to the caller and leaves it empty, under the lock.
  return std::exchange(calls, {});
}

void stub_use(StubScript* script) {
  script_ = script;
}

NTSTATUS stub_entry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  HW_INITIALIZATION_DATA init{};
  init.HwInitializationDataSize = sizeof(init);
  init.HwReceivePacket = receive;
  init.HwCancelPacket = cancel;
  init.HwRequestTimeoutHandler = timeout;
  init.DeviceExtensionSize = sizeof(StubExtension);
  // Room for one pointer per stream.
  init.PerStreamExtensionSize = sizeof(void*);
  // With synchronization turned off, the class may call the stub concurrently; serialised scripts
  // keep it on.
  init.TurnOffSynchronization = !script_->serialised;
  return StreamClassRegisterAdapter(driver, registry_path, &init);
}

}  // namespace ks_test
