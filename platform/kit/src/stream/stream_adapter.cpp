// The adapter part of the stream-class framework (see kit/stream/StreamAdapter.h).
#include <cstring>

#include "kit/stream/StreamAdapter.h"

namespace kit {

// A stream request goes to the pin registered for its stream number; without a pin it is completed
// on the stream as cancelled. A device request is completed through the device notification.
void StreamAdapter::cancel(PHW_STREAM_REQUEST_BLOCK srb) {
  if (!srb_is_device_request(srb->Command) && srb->StreamObject != nullptr) {
    if (StreamPin* pin = stream_at(srb->StreamObject->StreamNumber)) return pin->cancel(srb);
    return StreamPin::complete(srb, STATUS_CANCELLED);
  }
  srb->Status = STATUS_CANCELLED;
  StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
}

// The request itself is not completed here. Only readiness for the next control or device request
// is signalled, unless a pin handles it.
void StreamAdapter::timeout(PHW_STREAM_REQUEST_BLOCK srb) {
  if (!srb_is_device_request(srb->Command) && srb->StreamObject != nullptr) {
    if (StreamPin* pin = stream_at(srb->StreamObject->StreamNumber)) return pin->timeout(srb);
    return StreamClassStreamNotification(ReadyForNextStreamControlRequest, srb->StreamObject);
  }
  StreamClassDeviceNotification(ReadyForNextDeviceRequest, srb->HwDeviceExtension);
}

// Expects the descriptor to have room for streams_ entries; entries for stream numbers with no pin
// are left as they were. No device events are reported.
NTSTATUS StreamAdapter::stream_info(PHW_STREAM_REQUEST_BLOCK srb) {
  PHW_STREAM_DESCRIPTOR descriptor = srb->CommandData.StreamBuffer;
  HW_STREAM_HEADER& header = descriptor->StreamHeader;
  header.NumberOfStreams = streams_;
  header.SizeOfHwStreamInformation = sizeof(HW_STREAM_INFORMATION);
  header.NumDevPropArrayEntries = property_set_count_;
  header.DevicePropertiesArray = const_cast<PKSPROPERTY_SET>(property_sets_);
  header.NumDevEventArrayEntries = 0;
  header.DeviceEventsArray = nullptr;
  header.Topology = topology_;
  HW_STREAM_INFORMATION* info = &descriptor->StreamInfo;
  for (ULONG i = 0; i < streams_; ++i) {
    const StreamPin* pin = stream_at(i);
    if (pin != nullptr) info[i] = pin->info();
  }
  return STATUS_SUCCESS;
}

}  // namespace kit
