// Routing of the device requests that name a pin (see AudioPins.h).
#include "AudioPins.h"

#include <cstring>

#include "kova/class_interface.h"

namespace orvane::audio {

namespace {

// Counts a request as a device request when its command is one or it carries no stream object, so
// the stream notification below is never given a null stream object.
bool is_device(PHW_STREAM_REQUEST_BLOCK srb) {
  return srb_is_device_request(srb->Command) || srb->StreamObject == nullptr;
}

void complete(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status) {
  srb->Status = status;
  if (is_device(srb))
    StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
  else
    StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

}  // namespace

// Packs pins from index 0: render and its bridge, then capture and its bridge.
// kVESK_KOVA_NODE_AUDIO gives 4 (render 0, render bridge 1, capture 2, capture bridge 3);
// kVESK_KOVA_NODE_AUDIO_IN gives 2 with capture at 0; any other kind leaves count 0.
AudioPins pins_for_kind(ULONG kind, kit::StreamPin& render, kit::StreamPin& render_bridge,
                        kit::StreamPin& capture, kit::StreamPin& capture_bridge) {
  AudioPins pins;
  // Both tables are filled at the same index; a bridge leaves data null, which is how the routes
  // tell it from a data pin.
  const auto add = [&pins](kit::StreamPin& pin, bool data) {
    pins.at[pins.count] = &pin;
    pins.data[pins.count] = data ? &pin : nullptr;
    ++pins.count;
  };
  if (kind == kVESK_KOVA_NODE_AUDIO || kind == kVESK_KOVA_NODE_AUDIO_OUT) {
    add(render, true);
    add(render_bridge, false);
  }
  if (kind == kVESK_KOVA_NODE_AUDIO || kind == kVESK_KOVA_NODE_AUDIO_IN) {
    add(capture, true);
    add(capture_bridge, false);
  }
  return pins;
}

NTSTATUS route_open(const AudioPins& pins, PHW_STREAM_REQUEST_BLOCK srb) {
  if (srb->StreamObject == nullptr) return STATUS_INVALID_PARAMETER;
  kit::StreamPin* pin = pins.pin(srb->StreamObject->StreamNumber);
  return pin == nullptr ? STATUS_INVALID_PARAMETER : pin->open(srb);
}

// A stream index the filter offers reaches its pin, open or not: the pin decides.
NTSTATUS route_close(const AudioPins& pins, PHW_STREAM_REQUEST_BLOCK srb) {
  if (srb->StreamObject == nullptr) return STATUS_INVALID_PARAMETER;
  kit::StreamPin* pin = pins.pin(srb->StreamObject->StreamNumber);
  return pin == nullptr ? STATUS_INVALID_PARAMETER : pin->close(srb);
}

// A bridge or an index past count answers NOT_SUPPORTED, since only data pins negotiate formats; a
// missing range is an invalid parameter.
NTSTATUS route_intersection(const AudioPins& pins, PHW_STREAM_REQUEST_BLOCK srb) {
  const PSTREAM_DATA_INTERSECT_INFO info = srb->CommandData.IntersectInfo;
  if (info == nullptr || info->DataRange == nullptr) return STATUS_INVALID_PARAMETER;
  kit::StreamPin* pin = pins.data_pin(info->StreamNumber);
  return pin == nullptr ? STATUS_NOT_SUPPORTED : pin->intersect(srb);
}

void route_cancel(const AudioPins& pins, PHW_STREAM_REQUEST_BLOCK srb) {
  // A device request, a bridge or an unknown index has no pin to take the cancel, so it is
  // completed here as cancelled.
  kit::StreamPin* pin = is_device(srb) ? nullptr : pins.data_pin(srb->StreamObject->StreamNumber);
  if (pin == nullptr) return complete(srb, STATUS_CANCELLED);
  pin->cancel(srb);
}

void route_timeout(const AudioPins& pins, PHW_STREAM_REQUEST_BLOCK srb) {
  if (is_device(srb))
    return StreamClassDeviceNotification(ReadyForNextDeviceRequest, srb->HwDeviceExtension);
  kit::StreamPin* pin = pins.pin(srb->StreamObject->StreamNumber);
  // A time-out on a bridge or an unknown index is not completed; the class is only told it may
  // send the next control request.
  if (pin == nullptr || pins.data_pin(srb->StreamObject->StreamNumber) == nullptr)
    return StreamClassStreamNotification(ReadyForNextStreamControlRequest, srb->StreamObject);
  pin->timeout(srb);
}

NTSTATUS global_instances(const AudioPins& pins, PHW_STREAM_REQUEST_BLOCK srb) {
  const STREAM_PROPERTY_DESCRIPTOR& property = *srb->CommandData.PropertyInfo;
  KSP_PIN asked;
  std::memcpy(&asked, property.Property, sizeof(asked));
  // The property is read as a KSP_PIN; a bridge reports {0, 0} instances, a data pin {1, 1} when
  // open and {1, 0} when closed.
  if (asked.PinId >= pins.count) return STATUS_INVALID_PARAMETER;
  const kit::StreamPin* data = pins.data_pin(asked.PinId);
  KSPIN_CINSTANCES instances{};
  if (data != nullptr) instances = {1, data->is_open() ? 1u : 0u};
  std::memcpy(property.PropertyInfo, &instances, sizeof(instances));
  srb->ActualBytesTransferred = sizeof(instances);
  return STATUS_SUCCESS;
}

}  // namespace orvane::audio
