// The data path of a data pin: every header of a request goes to the bus driver (tagged with
// the header), the request completes when its last header comes back, and headers the bus
// driver refuses or takes back are settled here. See AudioStream.h.
#include <cstring>

#include "AudioStream.h"

namespace orvane::audio {

namespace {

constexpr ULONG kReconfigureWaits = 11;                 // 2.2 s in all
constexpr LONGLONG kReconfigureWait = -2'000'000;       // 200 ms
constexpr ULONG kPoolTagFallback = PoolTag("OfaW");

RequestTrack& track_of(PHW_STREAM_REQUEST_BLOCK srb) {
  return *static_cast<RequestTrack*>(srb->SRBExtension);
}

bool is_data(PHW_STREAM_REQUEST_BLOCK srb) {
  return srb->Command == SRB_READ_DATA || srb->Command == SRB_WRITE_DATA;
}

struct FallbackRecord {
  WORK_QUEUE_ITEM item;
  AudioStream* stream;
  PHW_STREAM_REQUEST_BLOCK srb;
};

}  // namespace

bool AudioStream::bus_flag(const volatile UCHAR* flag) const {
  return flag != nullptr && __atomic_load_n(flag, __ATOMIC_ACQUIRE) != 0;
}

void AudioStream::receive_data(PHW_STREAM_REQUEST_BLOCK srb) {
  if (!is_data(srb)) return complete(srb, STATUS_NOT_IMPLEMENTED);
  data(srb);
}

// Ends a request none of whose headers went to the bus driver: nothing was moved.
void AudioStream::fail_request(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status) {
  PKSSTREAM_HEADER headers = srb->CommandData.DataBufferArray;
  if (headers != nullptr)
    for (ULONG i = 0; i < srb->NumberOfBuffers; ++i) headers[i].DataUsed = 0;
  complete(srb, status);
}

// The bus driver holds its parameters while it reconfigures; a stream waits for it at most
// 2.2 s and fails from then until it is closed.
bool AudioStream::wait_reconfigured() {
  for (ULONG waits = 0; bus_flag(wdm_stream_.reconfiguring); ++waits) {
    if (waits == kReconfigureWaits) {
      __atomic_store_n(&failed_, true, __ATOMIC_RELEASE);
      return false;
    }
    LARGE_INTEGER interval;
    interval.QuadPart = kReconfigureWait;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  }
  return true;
}

void AudioStream::data(PHW_STREAM_REQUEST_BLOCK srb) {
  const bool write = srb->Command == SRB_WRITE_DATA;
  const KSSTATE state = __atomic_load_n(&state_, __ATOMIC_ACQUIRE);
  PKSSTREAM_HEADER headers = srb->CommandData.DataBufferArray;
  if (failed() || write != render_ || state == KSSTATE_STOP || headers == nullptr ||
      srb->NumberOfBuffers == 0 || srb->SRBExtension == nullptr)
    return fail_request(srb, STATUS_IO_DEVICE_ERROR);
  if (!whole_frames(srb)) return fail_request(srb, STATUS_INVALID_PARAMETER);
  if (!wait_reconfigured()) return fail_request(srb, STATUS_IO_DEVICE_ERROR);

  RequestTrack& track = track_of(srb);
  std::memset(&track, 0, sizeof(track));
  track.srb = srb;
  track.outstanding = 1;  // held until every header is handed over
  {
    KSpinLockGuard guard(in_flight_lock_);
    InsertTailList(&in_flight_, &track.link);
  }
  const bool offer = lower_ != nullptr && wdm_stream_.submit != nullptr &&
                     !bus_flag(wdm_stream_.rebuilding);
  for (ULONG i = 0; i < srb->NumberOfBuffers; ++i) {
    KSSTREAM_HEADER& header = headers[i];
    const bool type_change_only = (header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TYPECHANGED) != 0;
    if (!render_) {
      header.PresentationTime = {0, 1, 1};
      header.OptionsFlags = 0;
      header.DataUsed = 0;
    }
    const ULONG bytes = render_ ? header.DataUsed : header.FrameExtent;
    // A header that only announces a format change, or whose length its buffer cannot hold,
    // moves nothing.
    if (!offer || type_change_only || (render_ && header.DataUsed > header.FrameExtent) ||
        (header.Data == nullptr && bytes != 0)) {
      if (render_) header.DataUsed = 0;
      continue;
    }
    InterlockedIncrement(&track.outstanding);
    if (!wdm_stream_.submit(wdm_stream_.context, &header, header.Data, bytes)) {
      InterlockedDecrement(&track.outstanding);
      refuse_header(header, track);
    }
  }
  if (InterlockedDecrement(&track.outstanding) == 0) finish_later(srb);
}

// The bus driver moves whole frames only, and the position counts frames: a header of a part
// of one would leave it between two.
bool AudioStream::whole_frames(PHW_STREAM_REQUEST_BLOCK srb) const {
  const ULONG frame = opened_.channels * (opened_.container_bits / 8);
  if (frame == 0) return true;
  const PKSSTREAM_HEADER headers = srb->CommandData.DataBufferArray;
  for (ULONG i = 0; i < srb->NumberOfBuffers; ++i) {
    const KSSTREAM_HEADER& header = headers[i];
    if ((header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TYPECHANGED) != 0) continue;
    if ((render_ ? header.DataUsed : header.FrameExtent) % frame != 0) return false;
  }
  return true;
}

// A header the bus driver would not take still counts as moved: render data as played, a
// capture buffer as silence.
void AudioStream::refuse_header(KSSTREAM_HEADER& header, RequestTrack& track) {
  if (render_) {
    track.fallback_bytes += header.DataUsed;
    return;
  }
  if (header.Data != nullptr) std::memset(header.Data, 0, header.FrameExtent);
  header.DataUsed = header.FrameExtent;
  track.fallback_bytes += header.FrameExtent;
}

PHW_STREAM_REQUEST_BLOCK AudioStream::owner_of(PVOID tag) {
  const auto* header = static_cast<const KSSTREAM_HEADER*>(tag);
  KSpinLockGuard guard(in_flight_lock_);
  for (PLIST_ENTRY e = in_flight_.Flink; e != &in_flight_; e = e->Flink) {
    PHW_STREAM_REQUEST_BLOCK srb = CONTAINING_RECORD(e, RequestTrack, link)->srb;
    const KSSTREAM_HEADER* first = srb->CommandData.DataBufferArray;
    if (header >= first && header < first + srb->NumberOfBuffers) return srb;
  }
  return nullptr;
}

// `count` headers of `srb` are back from the bus driver; the last one ends the request.
void AudioStream::header_returned(PHW_STREAM_REQUEST_BLOCK srb, LONG count) {
  if (InterlockedExchangeAdd(&track_of(srb).outstanding, -count) == count) finish(srb);
}

// Every header is back: refused bytes count as moved, and the request ends cancelled only when
// a cancel or flush took headers back.
void AudioStream::finish(PHW_STREAM_REQUEST_BLOCK srb) {
  RequestTrack& track = track_of(srb);
  {
    KSpinLockGuard guard(in_flight_lock_);
    RemoveEntryList(&track.link);
  }
  if (track.fallback_bytes != 0)
    __atomic_fetch_add(&position_, ULONGLONG(track.fallback_bytes), __ATOMIC_ACQ_REL);
  const bool cancelled = track.removed != 0 && track.timed_out == 0;
  complete(srb, cancelled ? STATUS_CANCELLED : STATUS_SUCCESS);
}

// A request that ends while it is handed over ends from a system worker, as the bus driver's
// own completions do; without pool for the work item it ends here, at PASSIVE_LEVEL.
void AudioStream::finish_later(PHW_STREAM_REQUEST_BLOCK srb) {
  auto* record = static_cast<FallbackRecord*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(FallbackRecord), kPoolTagFallback));
  if (record == nullptr) return finish(srb);
  record->stream = this;
  record->srb = srb;
  ExInitializeWorkItem(&record->item, fallback_work, record);
  ExQueueWorkItem(&record->item, DelayedWorkQueue);
}

void AudioStream::fallback_work(PVOID context) {
  auto* record = static_cast<FallbackRecord*>(context);
  AudioStream* stream = record->stream;
  PHW_STREAM_REQUEST_BLOCK srb = record->srb;
  ExFreePoolWithTag(record, kPoolTagFallback);
  stream->finish(srb);
}

void KOVA_CLASS_CALL AudioStream::stream_completed(PVOID context, PVOID tag, ULONG bytes) {
  auto* stream = static_cast<AudioStream*>(context);
  PHW_STREAM_REQUEST_BLOCK srb = stream->owner_of(tag);
  if (srb == nullptr) return;
  auto* header = static_cast<KSSTREAM_HEADER*>(tag);
  if (!stream->render_) header->DataUsed = bytes < header->FrameExtent ? bytes : header->FrameExtent;
  stream->header_returned(srb, 1);
}

void KOVA_CLASS_CALL AudioStream::stream_position(PVOID context, ULONG bytes) {
  __atomic_fetch_add(&static_cast<AudioStream*>(context)->position_, ULONGLONG(bytes),
                     __ATOMIC_ACQ_REL);
}

// Takes the request's queued headers back from the bus driver; those it gives back moved
// nothing.
void AudioStream::take_back(PHW_STREAM_REQUEST_BLOCK srb, bool timed_out) {
  if (!is_data(srb) || srb->SRBExtension == nullptr || wdm_stream_.remove == nullptr) return;
  // Only a request in flight has headers with the bus driver.
  bool in_flight = false;
  {
    KSpinLockGuard guard(in_flight_lock_);
    for (PLIST_ENTRY e = in_flight_.Flink; e != &in_flight_ && !in_flight; e = e->Flink)
      in_flight = CONTAINING_RECORD(e, RequestTrack, link)->srb == srb;
  }
  if (!in_flight) return;
  RequestTrack& track = track_of(srb);
  LONG removed = 0;
  for (ULONG i = 0; i < srb->NumberOfBuffers; ++i) {
    KSSTREAM_HEADER* header = &srb->CommandData.DataBufferArray[i];
    if (wdm_stream_.remove(wdm_stream_.context, header) != header) continue;
    header->DataUsed = 0;
    ++removed;
  }
  if (removed == 0) return;
  if (timed_out) InterlockedIncrement(&track.timed_out);
  InterlockedExchangeAdd(&track.removed, removed);
  header_returned(srb, removed);
}

void AudioStream::cancel(PHW_STREAM_REQUEST_BLOCK srb) {
  take_back(srb, false);
}

void AudioStream::timeout(PHW_STREAM_REQUEST_BLOCK srb) {
  take_back(srb, true);
}

void AudioStream::flush() {
  if (wdm_stream_.remove == nullptr) return;
  while (PVOID tag = wdm_stream_.remove(wdm_stream_.context, nullptr)) {
    PHW_STREAM_REQUEST_BLOCK srb = owner_of(tag);
    if (srb == nullptr) continue;
    static_cast<KSSTREAM_HEADER*>(tag)->DataUsed = 0;
    InterlockedIncrement(&track_of(srb).removed);
    header_returned(srb, 1);
  }
}

}  // namespace orvane::audio
