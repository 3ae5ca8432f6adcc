// The driver object (see AudioDriver.h).
#include "AudioDriver.h"

#include "AudioAdapter.h"
#include "audio/OrvaneFirewireAudio.h"

namespace orvane::audio {

NTSTATUS AudioDriver::DriverEntry(PUNICODE_STRING registry_path) {
  return register_adapter(registry_path, sizeof(AudioAdapter), sizeof(RequestTrack));
}

// The adapter answers success whatever the bus driver said: without an answer it has no pins.
NTSTATUS AudioDriver::create_adapter(PPORT_CONFIGURATION_INFORMATION config, PVOID storage,
                                     PHW_STREAM_REQUEST_BLOCK) {
  AudioAdapter* adapter = construct_adapter<AudioAdapter>(storage, *config);
  adapter->create();
  config->StreamDescriptorSize = kit::StreamAdapter::descriptor_size(adapter->number_of_streams());
  return STATUS_SUCCESS;
}

// The adapter's destructor withdraws the streams and frees the topology.
NTSTATUS AudioDriver::delete_adapter(kit::StreamAdapter&, PHW_STREAM_REQUEST_BLOCK) {
  return STATUS_SUCCESS;
}

NTSTATUS OrvaneFirewireAudioDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  return kit::driver_entry<AudioDriver>(driver, registry_path);
}

}  // namespace orvane::audio
