// The filter's pins by stream index, and the routing of the device requests that name a pin:
// open, close, intersection, cancel, time-out and the instance count.
#pragma once

#include "kit/stream/StreamPin.h"
#include "ks/stream.h"

namespace orvane::audio {

struct AudioPins {
  static constexpr ULONG kMax = 4;
  kit::StreamPin* at[kMax] = {};    // the pin of each stream index
  kit::StreamPin* data[kMax] = {};  // the data pin of each index; null for a bridge
  ULONG count = 0;

  kit::StreamPin* pin(ULONG index) const { return index < count ? at[index] : nullptr; }
  kit::StreamPin* data_pin(ULONG index) const { return index < count ? data[index] : nullptr; }
};

// Pins for `kind` (0 streams for a kind the filter does not serve).
AudioPins pins_for_kind(ULONG kind, kit::StreamPin& render, kit::StreamPin& render_bridge,
                        kit::StreamPin& capture, kit::StreamPin& capture_bridge);

NTSTATUS route_open(const AudioPins& pins, PHW_STREAM_REQUEST_BLOCK srb);
NTSTATUS route_close(const AudioPins& pins, PHW_STREAM_REQUEST_BLOCK srb);
NTSTATUS route_intersection(const AudioPins& pins, PHW_STREAM_REQUEST_BLOCK srb);
// DISPATCH_LEVEL; each completes the request or hands it to a pin.
void route_cancel(const AudioPins& pins, PHW_STREAM_REQUEST_BLOCK srb);
void route_timeout(const AudioPins& pins, PHW_STREAM_REQUEST_BLOCK srb);
// KSPROPERTY_PIN_GLOBALCINSTANCES for the pin the KSP_PIN names.
NTSTATUS global_instances(const AudioPins& pins, PHW_STREAM_REQUEST_BLOCK srb);

}  // namespace orvane::audio
