// An AC-3 filter stream and its DMA channel (see Ac3Miniport.h). The port's copies become
// queued chunks; a work item hands them to the bus driver for the stream that holds the
// registration. A periodic timer keeps the port servicing the stream whatever the bus driver
// reports, so data that is refused or dropped never stalls it.
#include <cstring>

#include "Ac3Miniport.h"

namespace orvane::midi {

// One copy the port made, waiting for the work item.
struct Ac3Stream::Chunk {
  LIST_ENTRY link;
  ULONG bytes;
  UCHAR data[1];
};

namespace {

struct WorkItem {
  WORK_QUEUE_ITEM item;
  Ac3Stream* stream;
};

constexpr ULONGLONG kHundredNsPerSecond = 10'000'000;

// value × multiplier / divisor without overflowing for any value a stream reaches.
ULONGLONG scaled(ULONGLONG value, ULONGLONG multiplier, ULONGLONG divisor) {
  return value / divisor * multiplier + value % divisor * multiplier / divisor;
}

ULONGLONG system_time() {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return ULONGLONG(now.QuadPart);
}

}  // namespace

Ac3Stream::Ac3Stream(Ac3Miniport* miniport, ULONG pin, const Ac3Format& format)
    : miniport_(miniport), pin_(pin), format_(format) {
  miniport_->AddRef();
  KeInitializeMutex(&work_mutex_, 0);
  KeInitializeSpinLock(&lock_);
  InitializeListHead(&queue_);
}

bool Ac3Stream::prepare() {
  timer_ = static_cast<KTIMER*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KTIMER), kAc3TimerTag));
  if (timer_ == nullptr) return false;
  KeInitializeTimer(timer_);
  dpc_ = static_cast<KDPC*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KDPC), kAc3TimerTag));
  if (dpc_ == nullptr) return false;
  KeInitializeDpc(dpc_, timer_dpc, this);
  return NT_SUCCESS(AllocateBuffer(kAc3BufferSize, nullptr));
}

// Teardown: no timer DPC queued or running, no work item pending (each decrements as its very
// last act), then the registration goes and the kind is free again.
Ac3Stream::~Ac3Stream() {
  if (timer_ != nullptr) KeCancelTimer(timer_);
  KeFlushQueuedDpcs();
  while (pending_items_.load() != 0) {
    LARGE_INTEGER step;
    step.QuadPart = -20000;
    KeDelayExecutionThread(KernelMode, FALSE, &step);
  }
  while (!IsListEmpty(&queue_)) {
    auto* chunk = CONTAINING_RECORD(RemoveHeadList(&queue_), Chunk, link);
    ExFreePoolWithTag(chunk, kAc3PoolTag);
  }
  miniport_->stream_gone(this);
  if (timer_ != nullptr) ExFreePoolWithTag(timer_, kAc3TimerTag);
  if (dpc_ != nullptr) ExFreePoolWithTag(dpc_, kAc3TimerTag);
  FreeBuffer();
  miniport_->Release();
}

NTSTATUS Ac3Stream::QueryInterface(REFGUID iid, PVOID* object) {
  if (iid == IID_IUnknown || iid == IID_IMiniportWaveCyclicStream) {
    *object = static_cast<IMiniportWaveCyclicStream*>(this);
  } else if (iid == IID_IDmaChannel) {
    *object = static_cast<IDmaChannel*>(this);
  } else {
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  AddRef();
  return STATUS_SUCCESS;
}

ULONG Ac3Stream::Release() {
  const LONG left = --references_;
  if (left == 0) {
    this->~Ac3Stream();
    ExFreePoolWithTag(this, kAc3PoolTag);
  }
  return ULONG(left);
}

WDM_STREAM Ac3Stream::registration() const {
  WDM_STREAM record{};
  record.completed = ac3_completed;
  record.position = ac3_position;
  record.context = const_cast<Ac3Stream*>(this);
  record.channels = format_.wave.nChannels;
  record.container_bits = format_.wave.wBitsPerSample;
  record.valid_bits = format_.wave.wBitsPerSample;
  record.sample_rate = format_.wave.nSamplesPerSec;
  record.render = 1;
  record.ac3 = 1;
  record.ac3_data = format_.ac3 ? 1 : 0;
  return record;
}

// ---- IMiniportWaveCyclicStream -----------------------------------------------------------------

NTSTATUS Ac3Stream::SetFormat(PKSDATAFORMAT format) {
  if (state_.load() == KSSTATE_RUN) return STATUS_INVALID_DEVICE_REQUEST;
  Ac3Format tested{};
  if (!NT_SUCCESS(ac3_format_test(format, &tested))) return STATUS_INVALID_PARAMETER;
  // The bus driver was told this stream's format at its open; another one would play wrong.
  if (tested.ac3 != format_.ac3 ||
      std::memcmp(&tested.wave, &format_.wave, sizeof(WAVEFORMATEX)) != 0)
    return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

ULONG Ac3Stream::SetNotificationFreq(ULONG interval, PULONG framing_size) {
  interval_ms_ = interval;
  const uint64_t bytes = uint64_t(format_.wave.nBlockAlign) * format_.wave.nSamplesPerSec * interval / 1000;
  const ULONG framing = bytes > kAc3BufferSize ? kAc3BufferSize : ULONG(bytes);
  notification_bytes_.store(framing);
  if (framing_size != nullptr) *framing_size = framing;
  return interval;
}

NTSTATUS Ac3Stream::SetState(KSSTATE state) {
  if (state == KSSTATE_ACQUIRE) state = KSSTATE_STOP;
  if (state > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
  if (state == state_.load()) return STATUS_SUCCESS;
  switch (state) {
    case KSSTATE_STOP: {
      state_.store(KSSTATE_STOP);
      miniport_->bus_stop(this);
      KeCancelTimer(timer_);
      KIRQL irql;
      KeAcquireSpinLock(&lock_, &irql);
      position_ = 0;
      play_offset_ = 0;
      KeReleaseSpinLock(&lock_, irql);
      break;
    }
    case KSSTATE_PAUSE:
      state_.store(KSSTATE_PAUSE);
      miniport_->bus_run(this, false);
      break;
    default: {
      DbgPrint("KSSTATE_RUN\n");
      run_start_.store(system_time());
      state_.store(KSSTATE_RUN);
      LARGE_INTEGER due;
      due.QuadPart = 0;
      KeSetTimerEx(timer_, due, LONG(interval_ms_ == 0 ? 10 : interval_ms_), dpc_);
      miniport_->bus_run(this, true);
      break;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS Ac3Stream::GetPosition(PULONG position) {
  if (position == nullptr) return STATUS_INVALID_PARAMETER;
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  const ULONG size = buffer_ == nullptr ? 0 : buffer_size_;
  ULONG answer = play_offset_;
  KeReleaseSpinLock(&lock_, irql);
  if (size == 0) {
    *position = 0;
    return STATUS_SUCCESS;
  }
  if (!format_.ac3 && miniport_->ac3_open()) {
    // A PCM stream beside the AC-3 stream plays to no one: its position follows the clock.
    const ULONGLONG now = system_time();
    const ULONGLONG start = run_start_.load();
    if (start == 0 || now <= start) {
      answer = 0;
    } else {
      answer = ULONG(scaled(now - start, format_.wave.nAvgBytesPerSec, kHundredNsPerSecond) % size);
    }
  }
  *position = answer % size;
  return STATUS_SUCCESS;
}

NTSTATUS Ac3Stream::NormalizePhysicalPosition(LONGLONG* position) {
  if (position == nullptr || *position < 0) return STATUS_INVALID_PARAMETER;
  const uint64_t frame = format_.wave.nBlockAlign;
  const uint64_t rate = format_.wave.nSamplesPerSec;
  *position = LONGLONG(scaled(ULONGLONG(*position), kHundredNsPerSecond / frame, rate));
  return STATUS_SUCCESS;
}

void Ac3Stream::Silence(PVOID buffer, ULONG bytes) {
  if (buffer == nullptr) return;
  std::memset(buffer, format_.wave.wBitsPerSample == 16 ? 0 : 0x80, bytes);
}

// ---- IDmaChannel -------------------------------------------------------------------------------

NTSTATUS Ac3Stream::AllocateBuffer(ULONG size, PHYSICAL_ADDRESS*) {
  if (size == 0 || size > kAc3BufferSize) return STATUS_INVALID_PARAMETER;
  auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, size, kAc3PoolTag));
  if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(block, 0, size);
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  UCHAR* old = buffer_;
  buffer_ = block;
  buffer_size_ = size;
  play_offset_ = ULONG(position_ % size);
  KeReleaseSpinLock(&lock_, irql);
  if (old != nullptr) ExFreePoolWithTag(old, kAc3PoolTag);
  return STATUS_SUCCESS;
}

void Ac3Stream::FreeBuffer() {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  UCHAR* old = buffer_;
  buffer_ = nullptr;
  buffer_size_ = 0;
  play_offset_ = 0;
  KeReleaseSpinLock(&lock_, irql);
  if (old != nullptr) ExFreePoolWithTag(old, kAc3PoolTag);
}

ULONG Ac3Stream::BufferSize() {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  const ULONG size = buffer_size_;
  KeReleaseSpinLock(&lock_, irql);
  return size;
}

void Ac3Stream::SetBufferSize(ULONG size) {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  // Smaller only, and never empty: the position is taken modulo the size.
  if (size != 0 && size <= buffer_size_) {
    buffer_size_ = size;
    play_offset_ = ULONG(position_ % size);
  }
  KeReleaseSpinLock(&lock_, irql);
}

PVOID Ac3Stream::SystemAddress() {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  UCHAR* buffer = buffer_;
  KeReleaseSpinLock(&lock_, irql);
  return buffer;
}

PHYSICAL_ADDRESS Ac3Stream::PhysicalAddress() {
  return {LONGLONG(reinterpret_cast<uintptr_t>(SystemAddress()))};
}

void Ac3Stream::CopyTo(PVOID, PVOID source, ULONG bytes) {
  if (source == nullptr || bytes == 0) return;
  // Only the kind that plays passes data on: the AC-3 stream when there is one.
  if (!format_.ac3 && miniport_->ac3_open()) return;
  auto* chunk = static_cast<Chunk*>(
      ExAllocatePoolWithTag(NonPagedPool, offsetof(Chunk, data) + size_t(bytes), kAc3PoolTag));
  auto* work = static_cast<WorkItem*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(WorkItem), kAc3PoolTag));
  if (chunk == nullptr || work == nullptr) {
    if (chunk != nullptr) ExFreePoolWithTag(chunk, kAc3PoolTag);
    if (work != nullptr) ExFreePoolWithTag(work, kAc3PoolTag);
    played(bytes);  // lost: the port must not wait for it
    return;
  }
  chunk->bytes = bytes;
  std::memcpy(chunk->data, source, bytes);
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  InsertTailList(&queue_, &chunk->link);
  KeReleaseSpinLock(&lock_, irql);
  ++pending_items_;
  work->stream = this;
  ExInitializeWorkItem(&work->item, work_item, work);
  ExQueueWorkItem(&work->item, DelayedWorkQueue);
}

// ---- the data path -----------------------------------------------------------------------------

void Ac3Stream::work_item(PVOID parameter) {
  auto* work = static_cast<WorkItem*>(parameter);
  Ac3Stream* stream = work->stream;
  ExFreePoolWithTag(work, kAc3PoolTag);
  KeWaitForSingleObject(&stream->work_mutex_, Executive, KernelMode, FALSE, nullptr);
  KIRQL irql;
  KeAcquireSpinLock(&stream->lock_, &irql);
  Chunk* chunk = IsListEmpty(&stream->queue_)
                     ? nullptr
                     : CONTAINING_RECORD(RemoveHeadList(&stream->queue_), Chunk, link);
  KeReleaseSpinLock(&stream->lock_, irql);
  if (chunk != nullptr) stream->send(chunk);
  KeReleaseMutex(&stream->work_mutex_, FALSE);
  if (chunk != nullptr) ExFreePoolWithTag(chunk, kAc3PoolTag);
  // The last act: destruction may free the stream as soon as this reaches 0.
  --stream->pending_items_;
}

// Chunks of the notification size go to the bus driver in order while the stream is not
// stopped; a chunk the bus driver refuses counts as played.
void Ac3Stream::send(Chunk* chunk) {
  const ULONG step = notification_bytes_.load();
  if (step == 0) return;
  for (ULONG offset = 0; offset < chunk->bytes && state_.load() != KSSTATE_STOP;) {
    const ULONG bytes = chunk->bytes - offset < step ? chunk->bytes - offset : step;
    bool holder = false;
    if (!miniport_->bus_submit(this, chunk->data + offset, bytes, &holder) && holder) played(bytes);
    offset += bytes;
  }
}

void Ac3Stream::played(ULONG bytes) {
  ac3_position(this, bytes);
  ac3_completed(this, nullptr, bytes);
}

void KOVA_CLASS_CALL Ac3Stream::ac3_completed(PVOID context, PVOID, ULONG) {
  auto* stream = static_cast<Ac3Stream*>(context);
  stream->miniport_->port()->Notify(stream->miniport_->service_group());
}

void KOVA_CLASS_CALL Ac3Stream::ac3_position(PVOID context, ULONG bytes) {
  auto* stream = static_cast<Ac3Stream*>(context);
  KIRQL irql;
  KeAcquireSpinLock(&stream->lock_, &irql);
  stream->position_ += bytes;
  // Advanced modulo the size, so the offset stays right however long the stream plays.
  if (stream->buffer_size_ != 0)
    stream->play_offset_ = ULONG((uint64_t(stream->play_offset_) + bytes) % stream->buffer_size_);
  KeReleaseSpinLock(&stream->lock_, irql);
}

void Ac3Stream::timer_dpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* stream = static_cast<Ac3Stream*>(context);
  stream->miniport_->port()->Notify(stream->miniport_->service_group());
}

}  // namespace orvane::midi
