// A MIDI miniport's stream (see MidiStream.h).
#include "MidiStream.h"

#include "kova/tick_time.h"

namespace orvane::midi {

namespace {

// Relative due time in 100 ns units, as a negative value tells KeSetTimer: 10,000 × 100 ns = 1 ms
// after arming.
constexpr LONGLONG kRetryDelay = -10'000;  // 1 ms, relative

// A zero or negative frequency reads as 1, so nothing that divides by it sees zero; a negative
// count reads as 0.
ULONGLONG ticks_now(ULONGLONG* frequency) {
  LARGE_INTEGER hz;
  const LARGE_INTEGER now = KeQueryPerformanceCounter(&hz);
  if (frequency != nullptr) *frequency = hz.QuadPart > 0 ? ULONGLONG(hz.QuadPart) : 1;
  return now.QuadPart > 0 ? ULONGLONG(now.QuadPart) : 0;
}

}  // namespace

// sink_ starts as the allocator, which ConnectOutput and DisconnectOutput treat as "no sink
// connected"; until a sink connects, drained events go straight back to the pool.
MidiStream::MidiStream(MidiMiniport* miniport, bool capture, PALLOCATORMXF allocator,
                       PMASTERCLOCK clock)
    : miniport_(miniport),
      capture_(capture),
      allocator_(allocator),
      sink_(allocator),
      master_clock_(clock) {
  // Both references last for the stream's whole life and are dropped at the end of the destructor.
  miniport_->AddRef();
  allocator_->AddRef();
  KeInitializeSpinLock(&lock_);
  KeInitializeTimer(&timer_);
  KeInitializeDpc(&dpc_, timer_dpc, this);
  // frequency_ is read once here, and every ring time is converted with it afterwards.
  ticks_now(&frequency_);
  clock_sync();
}

// Nothing runs on a stream that goes: no more re-arming, the timer cancelled, a DPC already
// running waited for; then the events still pending go back and the miniport lets go of it.
MidiStream::~MidiStream() {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  // closing_ is set under lock_. SetState and send_locked arm the timer only under lock_ while it
  // is false, so no arming can follow, and the cancel and flush below leave no DPC running.
  closing_ = true;
  PDMUS_KERNEL_EVENT pending = pending_;
  pending_ = nullptr;
  KeReleaseSpinLock(&lock_, irql);
  KeCancelTimer(&timer_);
  KeFlushQueuedDpcs();
  // The whole chain goes back in one call, including a head that was only partly sent.
  if (pending != nullptr) allocator_->PutMessage(pending);
  // stream_gone runs before the stream's own miniport reference is released, so the miniport stays
  // alive for the call.
  miniport_->stream_gone(this, capture_);
  allocator_->Release();
  miniport_->Release();
}

NTSTATUS MidiStream::QueryInterface(REFGUID iid, PVOID* object) {
  if (iid == IID_IUnknown || iid == IID_IMXF) {
    *object = static_cast<IMXF*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  *object = nullptr;
  return STATUS_INVALID_PARAMETER;
}

ULONG MidiStream::Release() {
  // The stream must live in pool memory tagged kPoolTag, since the last release destroys it and
  // frees that block itself.
  const LONG left = --references_;
  if (left == 0) {
    this->~MidiStream();
    ExFreePoolWithTag(this, kPoolTag);
  }
  return ULONG(left);
}

NTSTATUS MidiStream::SetState(KSSTATE state) {
  state_.store(state, std::memory_order_release);
  if (state == KSSTATE_RUN) {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    if (!closing_) {
      LARGE_INTEGER due;
      due.QuadPart = 0;
      // A zero due time makes the DPC run at once. If a retry timer is already set, it is moved up
      // to now.
      KeSetTimer(&timer_, due, &dpc_);
    }
    KeReleaseSpinLock(&lock_, irql);
  }
  return STATUS_SUCCESS;
}

NTSTATUS MidiStream::ConnectOutput(PMXF sink) {
  // Only capture streams forward events; render streams refuse a sink.
  if (!capture_ || sink == nullptr) return STATUS_UNSUCCESSFUL;
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  // A second sink is refused while one is connected.
  const bool free = sink_ == allocator_;
  if (free) sink_ = sink;
  KeReleaseSpinLock(&lock_, irql);
  return free ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS MidiStream::DisconnectOutput(PMXF sink) {
  if (!capture_) return STATUS_UNSUCCESSFUL;
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  // A null sink disconnects whatever is connected; any other sink must match the one connected.
  // Afterwards events go back to the pool.
  const bool ours = sink == nullptr || sink == sink_;
  if (ours) sink_ = allocator_;
  KeReleaseSpinLock(&lock_, irql);
  return ours ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS MidiStream::PutMessage(PDMUS_KERNEL_EVENT events) {
  // On a capture stream this call is the port's servicing: it drains the ring into the sink.
  if (capture_) return capture_drain();
  if (events == nullptr) return STATUS_SUCCESS;
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  // With an empty queue the chain becomes the head and the byte offset restarts. Otherwise it is
  // appended, so events keep their order across calls.
  if (pending_ == nullptr) {
    pending_ = events;
    sent_ = 0;
  } else {
    PDMUS_KERNEL_EVENT tail = pending_;
    while (tail->pNextEvt != nullptr) tail = tail->pNextEvt;
    tail->pNextEvt = events;
  }
  // While a retry is waiting, only the timer resumes sending, so the bus driver is offered bytes
  // at most once per millisecond after a refusal.
  if (!retry_pending_) send_locked();
  KeReleaseSpinLock(&lock_, irql);
  return STATUS_SUCCESS;
}

void MidiStream::send_locked() {
  retry_pending_ = false;
  while (pending_ != nullptr) {
    PDMUS_KERNEL_EVENT event = pending_;
    bool done = true;
    if ((event->usFlags & DMUS_KEF_PACKAGE_EVENT) != 0) {
      // The package's contents take its place at the head, so nothing queued after the package
      // overtakes them; the emptied package goes back.
      PDMUS_KERNEL_EVENT inner = event->uData.pPackageEvt;
      event->uData.pPackageEvt = nullptr;
      event->cbEvent = 0;
      event->usFlags = USHORT(event->usFlags & ~DMUS_KEF_PACKAGE_EVENT);
      pending_ = event->pNextEvt;
      if (inner != nullptr) {
        PDMUS_KERNEL_EVENT tail = inner;
        while (tail->pNextEvt != nullptr) tail = tail->pNextEvt;
        tail->pNextEvt = pending_;
        pending_ = inner;
      }
      event->pNextEvt = nullptr;
      sent_ = 0;
      allocator_->PutMessage(event);
      continue;
    }
    // Events up to DMUS_KERNEL_EVENT_INLINE bytes hold their bytes inline; larger ones point to a
    // buffer.
    const ULONG size = event->cbEvent;
    const UCHAR* bytes =
        size <= DMUS_KERNEL_EVENT_INLINE ? event->uData.abData : event->uData.pbData;
    // An empty event, a null buffer or a fully sent event is simply returned below.
    if (size != 0 && bytes != nullptr && sent_ < size) {
      const ULONG remaining = size - sent_;
      // count goes in as the bytes offered and comes back as the bytes taken. Example: 3 bytes
      // with 1 taken leaves sent_ = 1, and the retry offers bytes + 1 with count 2.
      ULONG count = remaining;
      const MidiPortBinding& b = miniport_->binding();
      const auto time = ULONGLONG(event->ullPresTime100ns);
      b.transmit(b.bus_context, b.device_slot, b.entry.section_entry, b.entry.port,
                 bytes + sent_, &count, ULONG(time), ULONG(time >> 32));
      // Unchanged means dropped by the bus driver: counted as sent.
      if (count < remaining) {
        sent_ += count;
        done = false;
      }
    }
    if (!done) {
      retry_pending_ = true;
      // No timer while closing; the destructor returns the queue instead.
      if (!closing_) {
        LARGE_INTEGER due;
        due.QuadPart = kRetryDelay;
        KeSetTimer(&timer_, due, &dpc_);
      }
      return;
    }
    pending_ = event->pNextEvt;
    // The event is unlinked first, so the allocator gets that event alone and not the rest of the
    // queue.
    event->pNextEvt = nullptr;
    sent_ = 0;
    allocator_->PutMessage(event);
  }
}

void MidiStream::timer_dpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* stream = static_cast<MidiStream*>(context);
  // SetState also arms the timer of capture streams; their DPC does nothing.
  if (stream->capture_) return;
  KeAcquireSpinLockAtDpcLevel(&stream->lock_);
  if (!stream->closing_) stream->send_locked();
  KeReleaseSpinLockFromDpcLevel(&stream->lock_);
}

bool MidiStream::ring_put(UCHAR byte, ULONGLONG ticks) {
  // One slot always stays empty, so read == write means empty: 128 slots hold 127 bytes.
  const ULONG write = ring_write_.load(std::memory_order_relaxed);
  const ULONG next = (write + 1) % kCaptureRing;
  if (next == ring_read_.load(std::memory_order_acquire)) {
    drops_.fetch_add(1, std::memory_order_relaxed);  // full: the new byte is the one lost
    return false;
  }
  ring_bytes_[write] = byte;
  ring_times_[write] = ticks;
  // The byte and its time are written before this release store, so a drain that acquires
  // ring_write_ sees both.
  ring_write_.store(next, std::memory_order_release);
  return true;
}

// Example: a counter time of 5,000,000 and a master time of 1,200,000 give an offset of 3,800,000,
// so a byte stamped 4,900,000 is timed 1,100,000.
void MidiStream::clock_sync() {
  ULONGLONG hz = 1;
  const ULONGLONG now = kova::ticks_to_100ns(ticks_now(&hz), frequency_);
  REFERENCE_TIME master = 0;
  // Without a master clock, master stays 0 and the offset is the counter time itself.
  if (master_clock_ != nullptr) master_clock_->GetTime(&master);
  clock_offset_ = LONGLONG(now) - master;
}

// Moves the ring into events of up to four bytes, each timed by its first byte on the master
// clock. Without an event from the pool, what was built so far is delivered and the rest of the
// ring waits for the next pass.
NTSTATUS MidiStream::capture_drain() {
  // The offset is refreshed on every drain, so the mapping follows drift between the two clocks.
  clock_sync();
  NTSTATUS status = STATUS_SUCCESS;
  PDMUS_KERNEL_EVENT chain = nullptr;
  PDMUS_KERNEL_EVENT* tail = &chain;
  ULONG read = ring_read_.load(std::memory_order_relaxed);
  ULONG write = ring_write_.load(std::memory_order_acquire);
  while (read != write) {
    PDMUS_KERNEL_EVENT event = nullptr;
    // On failure ring_read_ already covers exactly the bytes packed so far, and the rest stay for
    // the next pass.
    if (!NT_SUCCESS(allocator_->GetMessage(&event)) || event == nullptr) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    event->cbEvent = 0;
    event->ullPresTime100ns =
        LONGLONG(kova::ticks_to_100ns(ring_times_[read], frequency_)) - clock_offset_;
    // Bytes are grouped by count, not by MIDI message boundaries.
    while (read != write && event->cbEvent < DMUS_KERNEL_EVENT_INLINE) {
      event->uData.abData[event->cbEvent++] = ring_bytes_[read];
      read = (read + 1) % kCaptureRing;
    }
    // Stored after each event, so the callback regains space before the drain ends.
    ring_read_.store(read, std::memory_order_release);
    event->pNextEvt = nullptr;
    *tail = event;
    tail = &event->pNextEvt;
    // Re-read so that bytes arriving during the drain join this pass.
    write = ring_write_.load(std::memory_order_acquire);
  }
  if (chain == nullptr) return status;
  for (PDMUS_KERNEL_EVENT e = chain; e != nullptr; e = e->pNextEvt) {
    e->usChannelGroup = 1;
    // Every event is marked incomplete, because its bytes need not form whole messages.
    e->usFlags = DMUS_KEF_EVENT_INCOMPLETE;
  }
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  // sink_ is read under lock_ against a concurrent connect or disconnect; the delivery itself runs
  // outside the lock.
  PMXF sink = sink_;
  KeReleaseSpinLock(&lock_, irql);
  sink->PutMessage(chain);
  return status;
}

}  // namespace orvane::midi
