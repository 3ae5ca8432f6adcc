// The adapter of one started audio child node: it asks the bus driver which kind of node it
// runs on, offers the pins and topology of that kind, and passes the speaker configuration on.
#pragma once

#include "AudioPins.h"
#include "AudioStream.h"
#include "BridgeStream.h"
#include "kit/Mutex.h"
#include "kit/stream/StreamAdapter.h"

namespace orvane::audio {

class AudioAdapter : public kit::StreamAdapter {
 public:
  explicit AudioAdapter(const PORT_CONFIGURATION_INFORMATION& config);
  // Withdraws the streams' registrations with the bus driver and frees the topology.
  ~AudioAdapter() override;

  // The two queries and the filter they decide; never fails (no answer: no pins).
  void create();

  kit::StreamPin* stream_at(ULONG index) override { return pins_.pin(index); }
  NTSTATUS device_request(PHW_STREAM_REQUEST_BLOCK srb) override;
  void cancel(PHW_STREAM_REQUEST_BLOCK srb) override { route_cancel(pins_, srb); }
  void timeout(PHW_STREAM_REQUEST_BLOCK srb) override { route_timeout(pins_, srb); }

  ULONG kind() const { return kind_; }
  ULONG speaker_mask() const { return speaker_mask_; }

 private:
  // The bus rate changed: both data pins follow it (DISPATCH_LEVEL).
  static void KOVA_CLASS_CALL rate_changed(PVOID context, ULONG hz);
  bool query_kind();
  bool topology_build(ULONG kind);
  void topology_free();
  void streams_init();
  NTSTATUS get_device_property(PHW_STREAM_REQUEST_BLOCK srb);
  NTSTATUS set_device_property(PHW_STREAM_REQUEST_BLOCK srb);
  NTSTATUS speaker_set(ULONG mask);

  PDEVICE_OBJECT lower_;
  AudioStream render_;
  AudioStream capture_;
  BridgeStream render_bridge_;
  BridgeStream capture_bridge_;
  ULONG connection_count_ = 0;
  ULONG node_count_ = 0;
  ULONG kind_ = 0;
  ULONG speaker_mask_ = KSAUDIO_SPEAKER_STEREO;
  KSTOPOLOGY topology_{};
  GUID* node_types_ = nullptr;
  KSTOPOLOGY_CONNECTION* connections_ = nullptr;
  AudioPins pins_;
  // Serialises speaker sets: the mask stored is the one the bus driver applied last.
  kit::Mutex speaker_lock_;
  bool speaker_lock_ready_ = false;
};

}  // namespace orvane::audio
