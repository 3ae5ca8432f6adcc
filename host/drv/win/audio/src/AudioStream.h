// A data pin of the audio filter: the render or the capture stream. It learns its parameters
// from the bus driver when the adapter is created, answers format negotiation from them,
// registers with the bus driver when it is opened, and from then on hands every header of a
// data request to the bus driver and completes the request when the last one comes back.
#pragma once

#include "kit/Mutex.h"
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

// What a data request carries for the stream while its headers are with the bus driver; lives
// in the request's extension.
struct RequestTrack {
  LIST_ENTRY link;            // in the stream's list of requests in flight
  PHW_STREAM_REQUEST_BLOCK srb;
  volatile LONG outstanding;  // headers with the bus driver, and 1 while they are handed over
  volatile LONG removed;      // headers taken back by a cancel, time-out or flush
  volatile LONG timed_out;    // taken back by a time-out: the request ends successfully
  ULONG fallback_bytes;       // bytes of refused headers the completion adds to the position
};

class AudioStream : public kit::StreamPin {
 public:
  AudioStream();
  ~AudioStream() override = default;

  // Asks the bus driver for the stream's parameters and registers `rate_changed` (with
  // `context`) for the stream's direction. A failure leaves the stream unregistered; the
  // adapter then offers no pins.
  NTSTATUS init(bool render, PDEVICE_OBJECT lower, KOVA_RATE_CHANGED rate_changed,
                PVOID context);
  // Withdraws the rate callback the bus driver holds (before the stream goes).
  void release();
  // The bus runs at `hz` from now on (DISPATCH_LEVEL, under the bus driver's lock).
  void rate_follow(ULONG hz);

  NTSTATUS open(PHW_STREAM_REQUEST_BLOCK srb) override;
  NTSTATUS close(PHW_STREAM_REQUEST_BLOCK srb) override;
  NTSTATUS intersect(PHW_STREAM_REQUEST_BLOCK srb) override;
  void cancel(PHW_STREAM_REQUEST_BLOCK srb) override;
  void timeout(PHW_STREAM_REQUEST_BLOCK srb) override;
  void receive_control(PHW_STREAM_REQUEST_BLOCK srb) override;
  void receive_data(PHW_STREAM_REQUEST_BLOCK srb) override;

  bool render() const { return render_; }
  // The format the intersection reports, at the rate the bus runs at.
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE current_format() const;
  const AudioRange& data_range() const { return data_range_; }
  void set_channel_mask(ULONG mask) { current_format_.WaveFormatExt.dwChannelMask = mask; }
  bool failed() const { return __atomic_load_n(&failed_, __ATOMIC_ACQUIRE); }
  ULONGLONG position() const { return __atomic_load_n(&position_, __ATOMIC_ACQUIRE); }

 private:
  struct Opened {
    ULONG channels;
    ULONG container_bits;
    ULONG valid_bits;
    ULONG rate;
  };
  // The opened values a format asks for; false when the stream cannot play it.
  bool format_fits(const KSDATAFORMAT* format, Opened* opened) const;

  void set_state(PHW_STREAM_REQUEST_BLOCK srb);
  NTSTATUS get_property(PHW_STREAM_REQUEST_BLOCK srb);

  // ---- the data path (AudioStreamData.cpp) ----
  static void KOVA_CLASS_CALL stream_completed(PVOID context, PVOID tag, ULONG bytes);
  static void KOVA_CLASS_CALL stream_position(PVOID context, ULONG bytes);
  static void fallback_work(PVOID record);
  void data(PHW_STREAM_REQUEST_BLOCK srb);
  void fail_request(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status);
  bool whole_frames(PHW_STREAM_REQUEST_BLOCK srb) const;
  bool wait_reconfigured();
  void refuse_header(KSSTREAM_HEADER& header, RequestTrack& track);
  PHW_STREAM_REQUEST_BLOCK owner_of(PVOID tag);
  void header_returned(PHW_STREAM_REQUEST_BLOCK srb, LONG count);
  void finish(PHW_STREAM_REQUEST_BLOCK srb);
  void finish_later(PHW_STREAM_REQUEST_BLOCK srb);
  void take_back(PHW_STREAM_REQUEST_BLOCK srb, bool timed_out);
  void flush();
  void run(BOOLEAN on);
  bool bus_flag(const volatile UCHAR* flag) const;

  bool render_ = false;
  bool registered_ = false;
  bool failed_ = false;
  KSSTATE state_ = KSSTATE_STOP;
  ULONGLONG position_ = 0;  // bytes since open or the last STOP
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE current_format_{};
  ULONG rate_ = 0;  // the bus rate; the format's nSamplesPerSec
  AudioRange data_range_{};
  PKSDATAFORMAT formats_[1] = {};
  ULONGLONG latency_ = 0;  // 100 ns
  ULONG buffer_count_ = 0;
  ULONG buffer_frames_ = 0;
  Opened opened_{};  // of the last open; zero before the first
  PDEVICE_OBJECT lower_ = nullptr;
  WDM_STREAM wdm_stream_{};
  PIRP close_irp_ = nullptr;  // taken at open, so a close never lacks its request
  HANDLE master_clock_ = nullptr;
  kit::Mutex mutex_;  // serialises state changes and close
  KSPIN_LOCK in_flight_lock_ = 0;
  LIST_ENTRY in_flight_{};
};

}  // namespace orvane::audio
