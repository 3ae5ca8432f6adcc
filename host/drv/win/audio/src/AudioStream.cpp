// A data pin of the audio filter (see AudioStream.h).
#include "AudioStream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "class_common/bus_request.h"

namespace orvane::audio {

using class_common::BusAnswer;
using class_common::bus_packet;
using class_common::bus_packet_free;
using class_common::bus_request;
using class_common::bus_request_on;

namespace {

// The published range spans the first and last bus rates, but open and intersection accept only
// the exact rates listed, so 64000 lies inside the range yet matches nothing.
constexpr ULONG kRangeMinimumBits = 16;
constexpr ULONG kRangeMinimumHz = 32000;
constexpr ULONG kRangeMaximumHz = 192000;
constexpr ULONG kBusRates[] = {32000, 44100, 48000, 88200, 96000, 176400, 192000};

// The position item's property is a whole KSPROPERTY (its Id alone ends at byte 20).
constexpr KSPROPERTY_ITEM kStreamAudioItems[] = {
    {KSPROPERTY_AUDIO_POSITION, TRUE, sizeof(KSPROPERTY), sizeof(KSAUDIO_POSITION), FALSE},
    {KSPROPERTY_AUDIO_LATENCY, TRUE, sizeof(KSPROPERTY), sizeof(KSTIME), FALSE},
};
constexpr KSPROPERTY_ITEM kConnectionItems[] = {
    {KSPROPERTY_CONNECTION_ALLOCATORFRAMING, TRUE, sizeof(KSPROPERTY),
     sizeof(KSALLOCATOR_FRAMING), FALSE},
};
// The item counts here (2 and 1) and NumStreamPropArrayEntries in init must stay equal to the
// lengths of these arrays.
constexpr KSPROPERTY_SET kStreamProperties[] = {
    {&KSPROPSETID_Audio, 2, kStreamAudioItems},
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
  // Six 2-byte samples make a 12-byte block, and 12 × 48000 gives the 576000 bytes per second
  // below.
  w.Format.nBlockAlign = 12;
  w.Format.nAvgBytesPerSec = 576000;
  w.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  w.wValidBitsPerSample = 16;
  w.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
  w.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  return f;
}

// Compares type, subtype and specifier only; each caller checks the size itself.
bool same_kind(const KSDATAFORMAT& a, const KSDATAFORMAT& b) {
  return a.MajorFormat == b.MajorFormat && a.SubFormat == b.SubFormat &&
         a.Specifier == b.Specifier;
}

// Exact match only: 44100 passes, 44000 does not.
bool bus_rate(ULONG hz) {
  return std::find(std::begin(kBusRates), std::end(kBusRates), hz) != std::end(kBusRates);
}

bool sample_width(ULONG bits) {
  return bits == 16 || bits == 24 || bits == 32;
}

constexpr ULONG kAllocatorRequirements = 0x80000003;  // system memory, in place, preferences only

}  // namespace

// rate_ starts at the template's 48000, so current_format reports a rate before init has run.
AudioStream::AudioStream() : current_format_(format_template()) {
  rate_ = current_format_.WaveFormatExt.Format.nSamplesPerSec;
  KeInitializeSpinLock(&in_flight_lock_);
  InitializeListHead(&in_flight_);
}

KSDATAFORMAT_WAVEFORMATEXTENSIBLE AudioStream::current_format() const {
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = current_format_;
  WAVEFORMATEX& w = format.WaveFormatExt.Format;
  // The rate is read live, so the average byte rate is rebuilt from it: an 8-byte block at 44100
  // Hz gives 352800.
  w.nSamplesPerSec = __atomic_load_n(&rate_, __ATOMIC_ACQUIRE);
  w.nAvgBytesPerSec = ULONG(w.nBlockAlign) * w.nSamplesPerSec;
  return format;
}

void AudioStream::rate_follow(ULONG hz) {
  // The release store pairs with the acquire load in current_format; the bus callback calls this
  // at DISPATCH_LEVEL, so no lock is taken.
  __atomic_store_n(&rate_, hz, __ATOMIC_RELEASE);
}

NTSTATUS AudioStream::init(bool render, PDEVICE_OBJECT lower, KOVA_RATE_CHANGED rate_changed,
                           PVOID context) {
  render_ = render;
  lower_ = lower;
  std::memset(&wdm_stream_, 0, sizeof(wdm_stream_));
  // The mutex is set up before the bus driver hears of the stream, so a failure here leaves
  // nothing registered.
  NTSTATUS status = mutex_.initialize(0);
  if (!NT_SUCCESS(status)) return status;
  WDM_STREAM_INFO info{};
  info.rate_changed = rate_changed;
  info.context = context;
  info.render = render ? 1 : 0;
  const BusAnswer answer = bus_request(lower, kova::kIoctlWdmStreamInfoGet, &info, sizeof(info),
                                       sizeof(info));
  if (!NT_SUCCESS(answer.status)) return answer.status;
  // registered_ is set only on success, so release sends its withdrawal only for a stream that was
  // registered.
  registered_ = true;

  // Microseconds to 100 ns units: 1500 µs becomes 15000.
  latency_ = ULONGLONG(info.latency_us) * 10;
  buffer_count_ = info.buffer_count;
  buffer_frames_ = info.buffer_frames;
  WAVEFORMATEX& w = current_format_.WaveFormatExt.Format;
  w.nChannels = USHORT(info.channels);
  current_format_.WaveFormatExt.wValidBitsPerSample = USHORT(info.bits);
  // Valid bits above 16 travel in a 32-bit container: 24 bits give wBitsPerSample 32 and
  // wValidBitsPerSample 24, and with 2 channels a block of 8 bytes.
  w.wBitsPerSample = USHORT(info.bits > 16 ? 32 : info.bits);
  w.nBlockAlign = USHORT(w.wBitsPerSample / 8 * w.nChannels);
  rate_follow(info.sample_rate);
  // Each init resets the mask to stereo; set_channel_mask replaces it afterwards.
  current_format_.WaveFormatExt.dwChannelMask = KSAUDIO_SPEAKER_STEREO;

  KSDATARANGE& range = data_range_.range.DataRange;
  // The range claims the 88-byte AudioRange size, and intersect accepts only a caller range of
  // exactly that size.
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
  // Render data flows into the pin, capture data out of it; one instance of each.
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
  // The same query with a zeroed info, so no callback is in it; its answer is not looked at and
  // registered_ is cleared regardless, so a second release does nothing.
  bus_request(lower_, kova::kIoctlWdmStreamInfoGet, &info, sizeof(info), sizeof(info));
  registered_ = false;
}

NTSTATUS AudioStream::intersect(PHW_STREAM_REQUEST_BLOCK srb) {
  if (failed()) return STATUS_IO_DEVICE_ERROR;
  const STREAM_DATA_INTERSECT_INFO& request = *srb->CommandData.IntersectInfo;
  const KSDATARANGE& asked = *request.DataRange;
  // A caller range of another type or another size never matches, so the copy below may read it as
  // a whole AudioRange.
  if (!same_kind(asked, data_range_.range.DataRange) ||
      asked.FormatSize != data_range_.range.DataRange.FormatSize)
    return STATUS_NO_MATCH;
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE result = current_format();
  // From WDM 6.0 on, the answer follows the caller's maximum rate and the smaller of its maximum
  // bits and the stream's valid bits; earlier systems get the current format. Example: caller
  // 96000 Hz and 32 bits, stream 24 valid bits and 2 channels: 24-bit samples, block 6, 576000
  // bytes per second.
  if (IoIsWdmVersionAvailable(6, 0)) {
    // The caller's range matched ours in size, so it is an audio range.
    AudioRange caller;
    std::memcpy(&caller, &asked, sizeof(caller));
    const ULONG hz = caller.range.MaximumSampleFrequency;
    const ULONG bits = std::min<ULONG>(caller.range.MaximumBitsPerSample,
                                       current_format_.WaveFormatExt.wValidBitsPerSample);
    // A rate the bus cannot run or a width the data path cannot carry matches nothing.
    if (!bus_rate(hz) || !sample_width(bits)) return STATUS_NO_MATCH;
    WAVEFORMATEX& w = result.WaveFormatExt.Format;
    w.nSamplesPerSec = hz;
    w.wBitsPerSample = USHORT(bits);
    result.WaveFormatExt.wValidBitsPerSample = USHORT(bits);
    w.nBlockAlign = USHORT(bits / 8 * w.nChannels);
    w.nAvgBytesPerSec = ULONG(w.nBlockAlign) * hz;
  }
  // A 4-byte buffer asks only for the size: the format's size is written and 4 bytes reported.
  if (request.SizeOfDataFormatBuffer == sizeof(ULONG)) {
    const ULONG size = sizeof(result);
    std::memcpy(request.DataFormatBuffer, &size, sizeof(size));
    srb->ActualBytesTransferred = sizeof(ULONG);
    return STATUS_SUCCESS;
  }
  // The full size is set before the check, so an overflow answer still tells the caller how large
  // a buffer to send.
  srb->ActualBytesTransferred = sizeof(result);
  if (request.SizeOfDataFormatBuffer < sizeof(result)) return STATUS_BUFFER_OVERFLOW;
  std::memcpy(request.DataFormatBuffer, &result, sizeof(result));
  return STATUS_SUCCESS;
}

// A wave format of a size that holds it, an exact container of 16, 24 or 32 bits holding the
// valid bits, a channel count the stream has and a rate the bus runs.
bool AudioStream::format_fits(const KSDATAFORMAT* format, Opened* opened) const {
  constexpr ULONG kWaveBytes = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
  constexpr ULONG kExtensibleBytes = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE);
  constexpr USHORT kExtensionBytes = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  if (format == nullptr || format->FormatSize < kWaveBytes ||
      !same_kind(*format, data_range_.range.DataRange))
    return false;
  WAVEFORMATEX w;
  std::memcpy(&w, reinterpret_cast<const UCHAR*>(format) + sizeof(KSDATAFORMAT), sizeof(w));
  const WAVEFORMATEX& stream = current_format_.WaveFormatExt.Format;
  // After this nChannels is at least 1, so the division below is never by zero.
  if (w.nChannels < 1 || w.nChannels > stream.nChannels || w.wBitsPerSample > stream.wBitsPerSample)
    return false;
  ULONG container = 0;
  ULONG valid = 0;
  // For plain PCM the container comes from the block: 2 channels with nBlockAlign 8 give 32, with
  // 6 give 24; 3 channels with nBlockAlign 1 fail the remainder check.
  if (w.wFormatTag == WAVE_FORMAT_PCM) {
    if (ULONG(w.nBlockAlign) * 8 % w.nChannels != 0) return false;
    container = ULONG(w.nBlockAlign) * 8 / w.nChannels;
    valid = w.wBitsPerSample;
  } else if (w.wFormatTag == WAVE_FORMAT_EXTENSIBLE && format->FormatSize >= kExtensibleBytes &&
             w.cbSize >= kExtensionBytes) {
    WAVEFORMATEXTENSIBLE ext;
    std::memcpy(&ext, reinterpret_cast<const UCHAR*>(format) + sizeof(KSDATAFORMAT), sizeof(ext));
    container = w.wBitsPerSample;
    valid = ext.wValidBitsPerSample;
    // The extensible block must be exactly container times channels: 2 channels of 32 bits need
    // nBlockAlign 8.
    if (ULONG(w.nBlockAlign) * 8 != container * w.nChannels) return false;
  } else {
    return false;
  }
  // Valid bits must lie between 16 and the container: 24 in 32 passes, 32 in 24 and 12 in 16 fail.
  if (!sample_width(container) || valid < 16 || valid > container) return false;
  if (!bus_rate(w.nSamplesPerSec)) return false;
  *opened = {w.nChannels, container, valid, w.nSamplesPerSec};
  return true;
}

NTSTATUS AudioStream::open(PHW_STREAM_REQUEST_BLOCK srb) {
  if (failed()) return STATUS_IO_DEVICE_ERROR;
  // One instance only: a second open while attached is refused.
  if (is_open()) return STATUS_TOO_MANY_NODES;
  Opened asked{};
  if (!format_fits(srb->CommandData.OpenFormat, &asked)) return STATUS_NOT_SUPPORTED;
  // The close IRP is taken before the bus driver learns of the stream, so close never has to
  // allocate.
  PIRP close_irp = bus_packet(lower_);
  if (close_irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  WDM_STREAM stream{};
  stream.completed = stream_completed;
  stream.position = stream_position;
  stream.context = this;
  stream.channels = asked.channels;
  stream.container_bits = asked.container_bits;
  stream.valid_bits = asked.valid_bits;
  stream.render = render_ ? 1 : 0;
  stream.sample_rate = asked.rate;
  // The position is zeroed before the callbacks are handed to the bus driver.
  __atomic_store_n(&position_, 0, __ATOMIC_RELEASE);
  const BusAnswer answer =
      bus_request(lower_, kova::kIoctlWdmStreamOpen, &stream, sizeof(stream), sizeof(stream));
  if (!NT_SUCCESS(answer.status)) {
    bus_packet_free(close_irp);
    // Any refusal except lack of resources is reported as an unplayable format.
    return answer.status == STATUS_INSUFFICIENT_RESOURCES ? answer.status : STATUS_NOT_SUPPORTED;
  }
  // The stream is kept as it stands after the request; run() calls its run entry when that is set.
  wdm_stream_ = stream;
  close_irp_ = close_irp;
  opened_ = asked;
  __atomic_store_n(&state_, KSSTATE_STOP, __ATOMIC_RELEASE);
  // current_format reports the opened rate from here until the bus driver reports another.
  rate_follow(asked.rate);
  attach(srb->StreamObject);
  // The stream object tells the class how the stream moves its data: by pointer, no clock.
  srb->StreamObject->Pio = TRUE;
  srb->StreamObject->Dma = FALSE;
  srb->StreamObject->Allocator = FALSE;
  srb->StreamObject->HwClockFunction = nullptr;
  srb->StreamObject->ClockSupportFlags = 0;
  return answer.status;
}

// Only the stream object that opened the pin closes it. The pin always ends here: a node the
// bus driver already dropped (it answers INVALID_DEVICE_REQUEST or DELETE_PENDING) has
// forgotten the stream, and a close the class was told of cannot be taken back.
NTSTATUS AudioStream::close(PHW_STREAM_REQUEST_BLOCK srb) {
  // A close of an unopened pin or from another stream object is refused without touching the
  // stream.
  if (!is_open() || srb->StreamObject != stream_object()) return STATUS_TOO_MANY_NODES;
  // Under mutex_ no state change interleaves; the bus run is stopped and the requests flushed
  // before the close is sent and the object detached.
  kit::MutexGuard serialised(mutex_);
  __atomic_store_n(&state_, KSSTATE_STOP, __ATOMIC_RELEASE);
  run(FALSE);
  flush();
  ULONG kind = render_ ? kVESK_KOVA_WDM_STREAM_RENDER : kVESK_KOVA_WDM_STREAM_CAPTURE;
  // std::exchange leaves close_irp_ null, so the IRP taken at open is used once.
  bus_request_on(std::exchange(close_irp_, nullptr), lower_, kova::kIoctlWdmStreamClose, &kind, 0,
                 0);
  detach();
  // failed_ is cleared so the next open is not refused by failed().
  __atomic_store_n(&failed_, false, __ATOMIC_RELEASE);
  // Zeroing wdm_stream_ makes run() do nothing until the next open.
  std::memset(&wdm_stream_, 0, sizeof(wdm_stream_));
  return STATUS_SUCCESS;
}

void AudioStream::run(BOOLEAN on) {
  if (wdm_stream_.run != nullptr) wdm_stream_.run(wdm_stream_.context, on);
}

void AudioStream::set_state(PHW_STREAM_REQUEST_BLOCK srb) {
  kit::MutexGuard serialised(mutex_);
  const KSSTATE old_state = state_;
  const KSSTATE new_state = srb->CommandData.StreamState;
  // The bus starts only on entering RUN from another state; a repeated RUN does nothing.
  if (new_state == KSSTATE_RUN && old_state != KSSTATE_RUN) run(TRUE);
  // STOP resets the position, stops and flushes; ACQUIRE stops and flushes but keeps the position.
  if (new_state == KSSTATE_STOP) {
    __atomic_store_n(&position_, 0, __ATOMIC_RELEASE);
    run(FALSE);
    flush();
  } else if (new_state == KSSTATE_ACQUIRE) {
    run(FALSE);
    flush();
  } else if (new_state == KSSTATE_PAUSE && !IoIsWdmVersionAvailable(6, 0)) {
    // Later systems pause with the bus driver still running.
    run(FALSE);
  }
  // The new state is stored after the bus calls, and the request always ends with success.
  __atomic_store_n(&state_, new_state, __ATOMIC_RELEASE);
  complete(srb, STATUS_SUCCESS);
}

NTSTATUS AudioStream::get_property(PHW_STREAM_REQUEST_BLOCK srb) {
  const STREAM_PROPERTY_DESCRIPTOR& property = *srb->CommandData.PropertyInfo;
  const KSPROPERTY& asked = *property.Property;
  if (asked.Set == KSPROPSETID_Audio && asked.Id == KSPROPERTY_AUDIO_POSITION) {
    const ULONGLONG bytes = position();
    // Both offsets report the same byte count.
    const KSAUDIO_POSITION answer{bytes, bytes};
    std::memcpy(property.PropertyInfo, &answer, sizeof(answer));
    srb->ActualBytesTransferred = sizeof(answer);
    return STATUS_SUCCESS;
  }
  if (asked.Set == KSPROPSETID_Audio && asked.Id == KSPROPERTY_AUDIO_LATENCY) {
    // The latency is already in 100 ns units, so the ratio is 1/1.
    const KSTIME answer{LONGLONG(latency_), 1, 1};
    std::memcpy(property.PropertyInfo, &answer, sizeof(answer));
    srb->ActualBytesTransferred = sizeof(answer);
    return STATUS_SUCCESS;
  }
  if (asked.Set == KSPROPSETID_Connection && asked.Id == KSPROPERTY_CONNECTION_ALLOCATORFRAMING) {
    KSALLOCATOR_FRAMING answer{};
    answer.OptionsFlags = kAllocatorRequirements;
    answer.PoolType = 0;  // non-paged
    answer.Frames = buffer_count_;
    // Bytes per frame times buffer_frames: 32-bit samples, 2 channels and 256 frames give 2048;
    // before the first open opened_ is zero, so this is 0.
    answer.FrameSize = opened_.container_bits / 8 * opened_.channels * buffer_frames_;
    std::memcpy(property.PropertyInfo, &answer, sizeof(answer));
    srb->ActualBytesTransferred = sizeof(answer);
    return STATUS_SUCCESS;
  }
  return STATUS_NOT_SUPPORTED;
}

void AudioStream::receive_control(PHW_STREAM_REQUEST_BLOCK srb) {
  switch (srb->Command) {
    case SRB_GET_STREAM_STATE:
      srb->CommandData.StreamState = __atomic_load_n(&state_, __ATOMIC_ACQUIRE);
      return complete(srb, STATUS_SUCCESS);
    case SRB_SET_STREAM_STATE:
      return set_state(srb);
    case SRB_GET_STREAM_PROPERTY:
      return complete(srb, get_property(srb));
    // Proposing a format only checks it; nothing in the stream changes.
    case SRB_PROPOSE_DATA_FORMAT: {
      Opened unused{};
      return complete(srb, format_fits(srb->CommandData.OpenFormat, &unused)
                               ? STATUS_SUCCESS
                               : STATUS_NOT_SUPPORTED);
    }
    case SRB_INDICATE_MASTER_CLOCK:
      master_clock_ = srb->CommandData.MasterClockHandle;
      return complete(srb, STATUS_SUCCESS);
    case SRB_CLOSE_MASTER_CLOCK:
      // The clock handle is dropped, yet the request still answers NOT_IMPLEMENTED.
      master_clock_ = nullptr;
      return complete(srb, STATUS_NOT_IMPLEMENTED);
    default:
      return complete(srb, STATUS_NOT_IMPLEMENTED);
  }
}

}  // namespace orvane::audio
