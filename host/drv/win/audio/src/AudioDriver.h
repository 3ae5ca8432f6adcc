// The driver object of OrvaneFirewireAudio: registers with the stream class and builds and
// destroys the adapter of each audio child node.
#pragma once

#include "kit/stream/StreamDriver.h"

namespace orvane::audio {

class AudioDriver : public kit::StreamDriver {
 public:
  NTSTATUS DriverEntry(PUNICODE_STRING registry_path) override;

 protected:
  NTSTATUS create_adapter(PPORT_CONFIGURATION_INFORMATION config, PVOID storage,
                          PHW_STREAM_REQUEST_BLOCK srb) override;
  NTSTATUS delete_adapter(kit::StreamAdapter& adapter, PHW_STREAM_REQUEST_BLOCK srb) override;
};

}  // namespace orvane::audio
