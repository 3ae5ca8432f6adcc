// A bridge pin: the analog end of the filter behind a data pin. It is described, never opened.
#pragma once

#include "kit/stream/StreamPin.h"

namespace orvane::audio {

class BridgeStream : public kit::StreamPin {
 public:
  // The render bridge flows out of the filter, the capture bridge into it.
  void init(bool render);

  // A bridge is never open; closing one changes nothing.
  NTSTATUS open(PHW_STREAM_REQUEST_BLOCK) override { return STATUS_TOO_MANY_NODES; }
  NTSTATUS close(PHW_STREAM_REQUEST_BLOCK) override { return STATUS_SUCCESS; }
  NTSTATUS intersect(PHW_STREAM_REQUEST_BLOCK) override { return STATUS_NOT_SUPPORTED; }
};

}  // namespace orvane::audio
