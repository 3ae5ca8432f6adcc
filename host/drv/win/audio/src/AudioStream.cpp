// A data pin of the audio filter (see AudioStream.h).
#include "AudioStream.h"

#include <algorithm>
#include <cstring>

#include "BusRequest.h"

namespace orvane::audio {

namespace {

constexpr ULONG kRangeMinimumBits = 16;
constexpr ULONG kRangeMinimumHz = 32000;
constexpr ULONG kRangeMaximumHz = 192000;
constexpr ULONG kBusRates[] = {32000, 44100, 48000, 88200, 96000, 176400, 192000};

constexpr KSPROPERTY_ITEM kAudioItems[] = {
    {KSPROPERTY_AUDIO_POSITION, TRUE, 16, 16, FALSE},
    {KSPROPERTY_AUDIO_LATENCY, TRUE, 24, 16, FALSE},
};
constexpr KSPROPERTY_ITEM kConnectionItems[] = {
    {KSPROPERTY_CONNECTION_ALLOCATORFRAMING, TRUE, 24, 24, FALSE},
};
constexpr KSPROPERTY_SET kStreamProperties[] = {
    {&KSPROPSETID_Audio, 2, kAudioItems},
    {&KSPROPSETID_Connection, 1, kConnectionItems},
};

// The format a stream reports before the bus driver has answered.
KSDATAFORMAT_WAVEFORMATEXTENSIBLE format_template() {
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
  f.DataFormat.FormatSize = sizeof(f);
  f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  WAVEFORMATEXTENSIBLE& w = f.WaveFormatExt;
  w.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  w.Format.nChannels = 6;
  w.Format.nSamplesPerSec = 48000;
  w.Format.wBitsPerSample = 16;
  w.Format.nBlockAlign = 12;
  w.Format.nAvgBytesPerSec = 576000;
  w.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  w.wValidBitsPerSample = 16;
  w.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
  w.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  return f;
}

bool same_kind(const KSDATAFORMAT& a, const KSDATAFORMAT& b) {
  return a.MajorFormat == b.MajorFormat && a.SubFormat == b.SubFormat &&
         a.Specifier == b.Specifier;
}

}  // namespace

AudioStream::AudioStream() : current_format_(format_template()) {}

void KOVA_CLASS_CALL AudioStream::rate_changed(PVOID context, ULONG hz) {
  static_cast<AudioStream*>(context)->current_format_.WaveFormatExt.Format.nSamplesPerSec = hz;
}

NTSTATUS AudioStream::init(bool render, PDEVICE_OBJECT lower) {
  render_ = render;
  lower_ = lower;
  std::memset(&wdm_stream_, 0, sizeof(wdm_stream_));
  WDM_STREAM_INFO info{};
  info.rate_changed = rate_changed;
  info.context = this;
  info.render = render ? 1 : 0;
  const BusAnswer answer = bus_request(lower, kova::kIoctlWdmStreamInfoGet, &info, sizeof(info),
                                       sizeof(info));
  if (!NT_SUCCESS(answer.status)) return answer.status;
  registered_ = true;

  latency_ = ULONGLONG(info.latency_us) * 10;
  buffer_count_ = info.buffer_count;
  buffer_frames_ = info.buffer_frames;
  WAVEFORMATEX& w = current_format_.WaveFormatExt.Format;
  w.nChannels = USHORT(info.channels);
  w.nSamplesPerSec = info.sample_rate;
  current_format_.WaveFormatExt.wValidBitsPerSample = USHORT(info.bits);
  w.wBitsPerSample = USHORT(info.bits > 16 ? 32 : info.bits);
  w.nBlockAlign = USHORT(w.wBitsPerSample / 8 * w.nChannels);
  w.nAvgBytesPerSec = ULONG(w.nBlockAlign) * w.nSamplesPerSec;
  current_format_.WaveFormatExt.dwChannelMask = KSAUDIO_SPEAKER_STEREO;

  KSDATARANGE& range = data_range_.range.DataRange;
  range.FormatSize = sizeof(AudioRange);
  range.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  range.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  range.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  data_range_.range.MaximumChannels = info.channels;
  data_range_.range.MinimumBitsPerSample = kRangeMinimumBits;
  data_range_.range.MaximumBitsPerSample = info.bits;
  data_range_.range.MinimumSampleFrequency = kRangeMinimumHz;
  data_range_.range.MaximumSampleFrequency = kRangeMaximumHz;
  formats_[0] = &range;

  HW_STREAM_INFORMATION stream{};
  stream.NumberOfPossibleInstances = 1;
  stream.DataFlow = render ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
  stream.DataAccessible = TRUE;
  stream.NumberOfFormatArrayEntries = 1;
  stream.StreamFormatsArray = formats_;
  stream.NumStreamPropArrayEntries = 2;
  stream.StreamPropertiesArray = const_cast<PKSPROPERTY_SET>(kStreamProperties);
  stream.Category = &KSCATEGORY_AUDIO;
  stream.Name = &GUID_NULL;
  set_info(stream);
  state_ = KSSTATE_STOP;
  return STATUS_SUCCESS;
}

// The bus driver drops the callback under the lock it calls it under, so none runs afterwards.
void AudioStream::release() {
  if (!registered_) return;
  WDM_STREAM_INFO info{};
  info.render = render_ ? 1 : 0;
  bus_request(lower_, kova::kIoctlWdmStreamInfoGet, &info, sizeof(info), sizeof(info));
  registered_ = false;
}

NTSTATUS AudioStream::intersect(PHW_STREAM_REQUEST_BLOCK srb) {
  if (failed_) return STATUS_IO_DEVICE_ERROR;
  const STREAM_DATA_INTERSECT_INFO& request = *srb->CommandData.IntersectInfo;
  const KSDATARANGE& asked = *request.DataRange;
  if (!same_kind(asked, data_range_.range.DataRange) ||
      asked.FormatSize != data_range_.range.DataRange.FormatSize)
    return STATUS_NO_MATCH;
  if (request.SizeOfDataFormatBuffer == sizeof(ULONG)) {
    const ULONG size = sizeof(current_format_);
    std::memcpy(request.DataFormatBuffer, &size, sizeof(size));
    srb->ActualBytesTransferred = sizeof(ULONG);
    return STATUS_SUCCESS;
  }
  srb->ActualBytesTransferred = sizeof(current_format_);
  if (request.SizeOfDataFormatBuffer < sizeof(current_format_)) return STATUS_BUFFER_OVERFLOW;
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE result = current_format_;
  if (IoIsWdmVersionAvailable(6, 0)) {
    // The caller's range matched ours in size, so it is an audio range.
    AudioRange caller;
    std::memcpy(&caller, &asked, sizeof(caller));
    const ULONG hz = caller.range.MaximumSampleFrequency;
    const bool bus_rate = std::find(std::begin(kBusRates), std::end(kBusRates), hz) !=
                          std::end(kBusRates);
    // A rate the bus cannot run matches nothing.
    if (!bus_rate) {
      srb->ActualBytesTransferred = 0;
      return STATUS_NO_MATCH;
    }
    const USHORT bits = USHORT(caller.range.MaximumBitsPerSample);
    WAVEFORMATEX& w = result.WaveFormatExt.Format;
    w.nSamplesPerSec = hz;
    w.wBitsPerSample = bits;
    result.WaveFormatExt.wValidBitsPerSample = bits;
    w.nBlockAlign = USHORT(bits / 8 * w.nChannels);
    w.nAvgBytesPerSec = ULONG(w.nBlockAlign) * hz;
  }
  std::memcpy(request.DataFormatBuffer, &result, sizeof(result));
  return STATUS_SUCCESS;
}

NTSTATUS AudioStream::open(PHW_STREAM_REQUEST_BLOCK srb) {
  if (failed_) return STATUS_IO_DEVICE_ERROR;
  if (is_open()) return STATUS_TOO_MANY_NODES;
  const KSDATAFORMAT* format = srb->CommandData.OpenFormat;
  if (format == nullptr || format->FormatSize < sizeof(KSDATAFORMAT_WAVEFORMATEX) ||
      !same_kind(*format, data_range_.range.DataRange))
    return STATUS_NOT_SUPPORTED;
  KSDATAFORMAT_WAVEFORMATEX wave;
  std::memcpy(&wave, format, sizeof(wave));
  const WAVEFORMATEX& w = wave.WaveFormatEx;
  const WAVEFORMATEX& current = current_format_.WaveFormatExt.Format;
  if (w.nChannels < 1 || w.nChannels > current.nChannels ||
      w.wBitsPerSample > current.wBitsPerSample)
    return STATUS_NOT_SUPPORTED;
  ULONG container = 0;
  ULONG valid = 0;
  if (w.wFormatTag == WAVE_FORMAT_PCM) {
    container = ULONG(w.nBlockAlign) * 8 / w.nChannels;
    valid = w.wBitsPerSample;
  } else if (w.wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
             format->FormatSize >= sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE)) {
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE ext;
    std::memcpy(&ext, format, sizeof(ext));
    container = w.wBitsPerSample;
    valid = ext.WaveFormatExt.wValidBitsPerSample;
  } else {
    return STATUS_NOT_SUPPORTED;
  }
  // Completion and position callbacks belong to the data path, which registers them itself.
  WDM_STREAM stream{};
  stream.context = this;
  stream.channels = w.nChannels;
  stream.container_bits = container;
  stream.valid_bits = valid;
  stream.render = render_ ? 1 : 0;
  stream.sample_rate = w.nSamplesPerSec;
  const BusAnswer answer =
      bus_request(lower_, kova::kIoctlWdmStreamOpen, &stream, sizeof(stream), sizeof(stream));
  if (answer.status == STATUS_INSUFFICIENT_RESOURCES) return answer.status;
  if (!NT_SUCCESS(answer.status)) return STATUS_NOT_SUPPORTED;
  wdm_stream_ = stream;
  state_ = KSSTATE_STOP;
  WAVEFORMATEX& opened = current_format_.WaveFormatExt.Format;
  opened.nSamplesPerSec = w.nSamplesPerSec;
  opened.nAvgBytesPerSec = w.nSamplesPerSec * opened.nBlockAlign;
  attach(srb->StreamObject);
  return answer.status;
}

// Only the stream object that opened the pin closes it.
NTSTATUS AudioStream::close(PHW_STREAM_REQUEST_BLOCK srb) {
  if (!is_open() || srb->StreamObject != stream_object()) return STATUS_TOO_MANY_NODES;
  state_ = KSSTATE_STOP;
  if (wdm_stream_.run != nullptr) wdm_stream_.run(wdm_stream_.context, FALSE);
  ULONG kind = render_ ? kVESK_KOVA_WDM_STREAM_RENDER : kVESK_KOVA_WDM_STREAM_CAPTURE;
  const BusAnswer answer = bus_request(lower_, kova::kIoctlWdmStreamClose, &kind, 0, 0);
  if (!NT_SUCCESS(answer.status)) return STATUS_INSUFFICIENT_RESOURCES;
  detach();
  failed_ = false;
  std::memset(&wdm_stream_, 0, sizeof(wdm_stream_));
  return STATUS_SUCCESS;
}

}  // namespace orvane::audio
