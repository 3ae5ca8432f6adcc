// A data pin of the audio filter: the render or the capture stream. It learns its parameters
// from the bus driver when the adapter is created, answers format negotiation from them and
// registers with the bus driver when it is opened.
#pragma once

#include "kit/stream/StreamPin.h"
#include "kova/class_interface.h"
#include "ks/stream.h"

namespace orvane::audio {

// The stream's range: the published audio range and 4 zero bytes.
struct AudioRange {
  KSDATARANGE_AUDIO range;
  ULONG reserved;
};
static_assert(sizeof(AudioRange) == 88);

class AudioStream : public kit::StreamPin {
 public:
  AudioStream();

  // Asks the bus driver for the stream's parameters and registers the rate callback. A failure
  // leaves the stream unregistered; the adapter then offers no pins.
  NTSTATUS init(bool render, PDEVICE_OBJECT lower);
  // Withdraws the rate callback the bus driver holds (before the stream goes).
  void release();

  NTSTATUS open(PHW_STREAM_REQUEST_BLOCK srb) override;
  NTSTATUS close(PHW_STREAM_REQUEST_BLOCK srb) override;
  NTSTATUS intersect(PHW_STREAM_REQUEST_BLOCK srb) override;

  bool render() const { return render_; }
  const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& current_format() const { return current_format_; }
  const AudioRange& data_range() const { return data_range_; }
  void set_channel_mask(ULONG mask) { current_format_.WaveFormatExt.dwChannelMask = mask; }

 private:
  static void KOVA_CLASS_CALL rate_changed(PVOID context, ULONG hz);

  bool render_ = false;
  bool registered_ = false;
  bool failed_ = false;
  KSSTATE state_ = KSSTATE_STOP;
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE current_format_{};
  AudioRange data_range_{};
  PKSDATAFORMAT formats_[1] = {};
  ULONGLONG latency_ = 0;  // 100 ns
  ULONG buffer_count_ = 0;
  ULONG buffer_frames_ = 0;
  PDEVICE_OBJECT lower_ = nullptr;
  WDM_STREAM wdm_stream_{};
};

}  // namespace orvane::audio
