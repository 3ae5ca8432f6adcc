// A wave pin an application opened. Each write request's buffers are copied into one write of
// the port's pin and the request is kept until a service pass reports that write played out; a
// cancelled request completes at once (its bytes still play). Reads are not offered: the port
// drives render pins only. Audio POSITION is the port's count of bytes played.
#include <cstring>
#include <new>

#include "ks/irp.h"
#include "portcls_wavecyclic.h"

namespace ks::pcl {

namespace {

constexpr ULONG kWaveUserTag = PoolTag("PcUw");

struct WaveRequest {
  LIST_ENTRY link;
  PIRP irp;
  ULONG write_id;
  ULONG bytes;
};

}  // namespace

class WaveUserPin final : public UserPin {
 public:
  WaveUserPin(PortWaveCyclic* port, WavePin* pin) : port_(port), pin_(pin) {
    KeInitializeSpinLock(&lock_);
    InitializeListHead(&requests_);
    KeInitializeEvent(&idle_, NotificationEvent, TRUE);
    KeInitializeMutex(&submit_mutex_, 0);
  }
  void start() {
    KIRQL irql;
    KeAcquireSpinLock(&pin_->lock, &irql);
    pin_->on_done = written;
    pin_->on_done_context = this;
    KeReleaseSpinLock(&pin_->lock, irql);
  }

  KSSTATE state() override {
    KIRQL irql;
    KeAcquireSpinLock(&pin_->lock, &irql);
    const KSSTATE state = pin_->state;
    KeReleaseSpinLock(&pin_->lock, irql);
    return state;
  }
  NTSTATUS set_state(KSSTATE state) override { return port_->set_state(*pin_, state); }
  PUNKNOWN stream_enter() override { return pin_->stream; }
  // The bytes played out of the pin's buffer, and the bytes the port has taken from writes.
  bool audio_position(KSAUDIO_POSITION* position) override {
    ULONGLONG played = 0;
    LONGLONG time = 0;
    port_->position(*pin_, &played, &time);
    KSpinLockGuard guard(lock_);
    position->PlayOffset = played;
    position->WriteOffset = taken_;
    return true;
  }
  void stream_leave() override {}

  NTSTATUS request(PIRP irp, bool write, KSSTREAM_HEADER* headers, ULONG count) override {
    if (!write) return STATUS_INVALID_DEVICE_REQUEST;
    uint64_t total = 0;
    for (ULONG i = 0; i < count; ++i) total += headers[i].DataUsed;
    if (total > 0xFFFFFFFFull) return STATUS_INVALID_PARAMETER;
    if (total == 0) return STATUS_SUCCESS;
    auto* joined =
        static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, size_t(total), kWaveUserTag));
    auto* request = static_cast<WaveRequest*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(WaveRequest), kWaveUserTag));
    if (joined == nullptr || request == nullptr) {
      if (joined != nullptr) ExFreePoolWithTag(joined, kWaveUserTag);
      if (request != nullptr) ExFreePoolWithTag(request, kWaveUserTag);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    uint64_t at = 0;
    for (ULONG i = 0; i < count; ++i) {
      if (headers[i].DataUsed == 0) continue;
      std::memcpy(joined + at, headers[i].Data, headers[i].DataUsed);
      at += headers[i].DataUsed;
    }
    request->irp = irp;
    request->bytes = ULONG(total);
    request->write_id = 0;
    irp->Tail.Overlay.DriverContext[0] = request;
    {
      // In the list before the port has it: its completion may come at once.
      KSpinLockGuard guard(lock_);
      if (pend_cancelable(irp) == STATUS_CANCELLED) {
        guard.unlock();
        irp->Tail.Overlay.DriverContext[0] = nullptr;
        ExFreePoolWithTag(request, kWaveUserTag);
        ExFreePoolWithTag(joined, kWaveUserTag);
        return STATUS_CANCELLED;
      }
      InsertTailList(&requests_, &request->link);
      if (pending_++ == 0) KeClearEvent(&idle_);
    }
    ULONG id = 0;
    // The port's ids only grow: the next one names this request, as long as no other request
    // of this pin writes in between.
    KeWaitForSingleObject(&submit_mutex_, Executive, KernelMode, FALSE, nullptr);
    KIRQL irql;
    KeAcquireSpinLock(&pin_->lock, &irql);
    const ULONG next = pin_->next_write_id;
    KeReleaseSpinLock(&pin_->lock, irql);
    {
      KSpinLockGuard guard(lock_);
      request->write_id = next;
    }
    const NTSTATUS status = port_->write(*pin_, joined, ULONG(total), &id);
    if (status == STATUS_PENDING) {
      KSpinLockGuard guard(lock_);
      taken_ += total;
    }
    KeReleaseMutex(&submit_mutex_, FALSE);
    ExFreePoolWithTag(joined, kWaveUserTag);
    if (status != STATUS_PENDING) {
      // Refused: the request completes now, unless its cancel routine has it.
      bool mine = false;
      {
        KSpinLockGuard guard(lock_);
        mine = take_for_completion(irp);
        if (mine)
          RemoveEntryList(&request->link);
        else
          request->write_id = 0;
      }
      if (mine) finish(request, status);
      return STATUS_PENDING;
    }
    return STATUS_PENDING;
  }

  void cancel(PIRP irp) override {
    auto* request = static_cast<WaveRequest*>(irp->Tail.Overlay.DriverContext[0]);
    {
      KSpinLockGuard guard(lock_);
      RemoveEntryList(&request->link);
    }
    finish(request, STATUS_CANCELLED);
  }

  void cancel_all() override {
    for (;;) {
      WaveRequest* chosen = nullptr;
      {
        KSpinLockGuard guard(lock_);
        for (PLIST_ENTRY e = requests_.Flink; e != &requests_ && chosen == nullptr; e = e->Flink) {
          WaveRequest* r = CONTAINING_RECORD(e, WaveRequest, link);
          if (!take_for_completion(r->irp)) continue;  // its cancel routine completes it
          RemoveEntryList(&r->link);
          chosen = r;
        }
      }
      if (chosen == nullptr) return;
      finish(chosen, STATUS_CANCELLED);
    }
  }

  void close() override {
    {
      KIRQL irql;
      KeAcquireSpinLock(&pin_->lock, &irql);
      pin_->on_done = nullptr;
      KeReleaseSpinLock(&pin_->lock, irql);
    }
    KeFlushQueuedDpcs();  // no service pass still calls written()
    cancel_all();
    KeWaitForSingleObject(&idle_, Executive, KernelMode, FALSE, nullptr);
    port_->close_pin(pin_);
    this->~WaveUserPin();
    ExFreePoolWithTag(this, kWaveUserTag);
  }

 private:
  // A service pass completed writes (DISPATCH_LEVEL): their requests complete.
  static void written(PVOID context) {
    auto* self = static_cast<WaveUserPin*>(context);
    WaveDone done[kMaxWrites];
    const ULONG count = self->port_->pop_done(*self->pin_, done, kMaxWrites);
    for (ULONG i = 0; i < count; ++i) {
      WaveRequest* chosen = nullptr;
      {
        KSpinLockGuard guard(self->lock_);
        for (PLIST_ENTRY e = self->requests_.Flink; e != &self->requests_; e = e->Flink) {
          WaveRequest* r = CONTAINING_RECORD(e, WaveRequest, link);
          if (r->write_id != done[i].id) continue;
          if (take_for_completion(r->irp)) {
            RemoveEntryList(&r->link);
            chosen = r;
          }
          break;
        }
      }
      if (chosen != nullptr) self->finish(chosen, done[i].status);
    }
  }

  void finish(WaveRequest* request, NTSTATUS status) {
    PIRP irp = request->irp;
    irp->Tail.Overlay.DriverContext[0] = nullptr;
    ExFreePoolWithTag(request, kWaveUserTag);
    complete_stream(irp, status);
    KSpinLockGuard guard(lock_);
    if (--pending_ == 0) KeSetEvent(&idle_, IO_NO_INCREMENT, FALSE);
  }

  PortWaveCyclic* port_;
  WavePin* pin_;
  KSPIN_LOCK lock_;  // the list and the count
  LIST_ENTRY requests_;
  LONG pending_ = 0;
  ULONGLONG taken_ = 0;  // bytes the port accepted from this pin's writes
  KEVENT idle_;  // set while no request is kept
  KMUTEX submit_mutex_;  // one write to the port at a time
};

NTSTATUS PortWaveCyclic::open_user_pin(ULONG pin_id, const KSDATAFORMAT* format,
                                       ULONG format_size, UserPin** out) {
  *out = nullptr;
  void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(WaveUserPin), kWaveUserTag);
  if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = STATUS_SUCCESS;
  WavePin* pin = open_pin(pin_id, format, format_size, &status);
  if (pin == nullptr) {
    ExFreePoolWithTag(memory, kWaveUserTag);
    return status;
  }
  auto* user = new (memory) WaveUserPin(this, pin);
  user->start();
  *out = user;
  return STATUS_SUCCESS;
}

}  // namespace ks::pcl
