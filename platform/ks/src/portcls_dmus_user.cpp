// A DirectMusic pin an application opened. Writes carry KSMUSICFORMAT records: they are checked
// and copied whole at the request, then turned into events for the sequencer as the pin's pool
// allows (a feeder at PASSIVE_LEVEL, woken when events come back), so a write completes once its
// last record is queued. Reads wait until a service pass has something for them: the capture
// sink's records are packed into them as KSMUSICFORMAT at the end of the pass.
//
// Each request is in the pin's list until it completes. Only one party completes it: the
// feeder or the service pass when they take it away from its cancel routine, otherwise the
// cancel path. A write the feeder is working on (`busy`) is left to the feeder, which sees the
// cancel when it is done with it.
#include <cstring>

#include "portcls_dmus.h"

namespace ks::pcl {

namespace {

constexpr ULONG kDmusUserTag = PoolTag("PcUs");
constexpr ULONG kRecordBytesMax = sizeof(KSMUSICFORMAT) + DMUS_KERNEL_EVENT_INLINE;
constexpr ULONG kTakeChunk = 32;

uint64_t align_record(uint64_t bytes) {
  return (bytes + kMusicRecordAlign - 1) & ~uint64_t{kMusicRecordAlign - 1};
}

// Walks one buffer of records: every record header and its bytes lie within `used`.
bool records_valid(const unsigned char* data, uint64_t used) {
  uint64_t at = 0;
  while (at < used) {
    if (at + sizeof(KSMUSICFORMAT) > used) return false;
    KSMUSICFORMAT record;
    std::memcpy(&record, data + at, sizeof record);
    if (record.ByteCount > 0xFFFF || at + sizeof record + record.ByteCount > used) return false;
    at += sizeof record + align_record(record.ByteCount);
  }
  return true;
}

}  // namespace

struct UserRequest {
  PIRP irp;
  LIST_ENTRY link;
  bool write;
  bool linked;
  bool busy;          // the feeder works on it outside the lock
  bool cancel_taken;  // its cancel routine is gone: the feeder or the cancel path completes it
  NTSTATUS status;    // a write's outcome once fed
  // A write: its records, each header's run padded to whole records.
  unsigned char* records;
  uint64_t size;
  uint64_t offset;
  REFERENCE_TIME carried;  // deltas of empty records, added to the next event
  // A read: the headers it fills.
  KSSTREAM_HEADER* headers;
  ULONG count;
};

class DMusUserPin final : public UserPin {
 public:
  DMusUserPin(PortDMus* port, Pin* pin) : port_(port), pin_(pin) {
    KeInitializeSpinLock(&lock_);
    InitializeListHead(&requests_);
    KeInitializeEvent(&idle_, NotificationEvent, TRUE);
    ExInitializeWorkItem(&feed_item_, feed_routine, this);
  }

  void start() {
    port_->attach_user(*pin_, this);
    if (!pin_->capture) pin_->allocator->on_return(events_returned, this);
  }

  KSSTATE state() override { return port_->state_of(*pin_); }
  NTSTATUS set_state(KSSTATE state) override { return port_->set_state(*pin_, state); }
  PUNKNOWN stream_enter() override { return port_->stream_enter(*pin_); }
  void stream_leave() override { port_->stream_leave(*pin_); }

  NTSTATUS request(PIRP irp, bool write, KSSTREAM_HEADER* headers, ULONG count) override {
    if (write == pin_->capture) return STATUS_INVALID_DEVICE_REQUEST;
    if (port_->stream_of(*pin_) == nullptr) return STATUS_DEVICE_REMOVED;
    auto* request = static_cast<UserRequest*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(UserRequest), kDmusUserTag));
    if (request == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(request, 0, sizeof *request);
    request->irp = irp;
    request->write = write;
    request->status = STATUS_SUCCESS;
    const NTSTATUS checked = write ? copy_records(*request, headers, count)
                                   : check_reads(*request, headers, count);
    if (!NT_SUCCESS(checked)) {
      free_request(request);
      return checked;
    }
    irp->Tail.Overlay.DriverContext[0] = request;
    {
      KSpinLockGuard guard(lock_);
      if (failed_ != STATUS_SUCCESS) {
        guard.unlock();  // the port shut down since the check above
        irp->Tail.Overlay.DriverContext[0] = nullptr;
        free_request(request);
        return failed_;
      }
      if (pend_cancelable(irp) == STATUS_CANCELLED) {
        guard.unlock();
        irp->Tail.Overlay.DriverContext[0] = nullptr;
        free_request(request);
        return STATUS_CANCELLED;
      }
      InsertTailList(&requests_, &request->link);
      request->linked = true;
      if (pending_++ == 0) KeClearEvent(&idle_);
    }
    if (write)
      feed();
    else
      user_deliver(*this);
    return STATUS_PENDING;
  }

  void cancel(PIRP irp) override {
    auto* request = static_cast<UserRequest*>(irp->Tail.Overlay.DriverContext[0]);
    {
      KSpinLockGuard guard(lock_);
      request->cancel_taken = true;
      if (request->busy) return;  // the feeder completes it
      unlink(*request);
    }
    finish(request, STATUS_CANCELLED);
  }

  void cancel_all() override { fail_all(STATUS_CANCELLED); }

  // Every request still kept completes with `status`; one the feeder holds, once it lets go.
  // After a failure other than a cancel, new requests fail with it too.
  void fail_all(NTSTATUS status) {
    if (status != STATUS_CANCELLED) {
      KSpinLockGuard guard(lock_);
      failed_ = status;
    }
    for (;;) {
      UserRequest* chosen = nullptr;
      {
        KSpinLockGuard guard(lock_);
        for (PLIST_ENTRY e = requests_.Flink; e != &requests_ && chosen == nullptr; e = e->Flink) {
          UserRequest* r = CONTAINING_RECORD(e, UserRequest, link);
          // Gone from its cancel routine already: the cancel path or the feeder has it.
          if (r->cancel_taken || !take_for_completion(r->irp)) continue;
          r->cancel_taken = true;
          if (r->busy) continue;
          unlink(*r);
          chosen = r;
        }
      }
      if (chosen == nullptr) return;
      finish(chosen, status);
    }
  }

  void close() override {
    cancel_all();
    // Requests whose cancel path is still running, and the feeder, finish before the pin goes.
    KeWaitForSingleObject(&idle_, Executive, KernelMode, FALSE, nullptr);
    pin_->allocator->on_return(nullptr, nullptr);
    for (;;) {
      {
        KSpinLockGuard guard(lock_);
        if (!item_queued_ && !item_running_ && !feeding_) break;
      }
      LARGE_INTEGER delay;
      delay.QuadPart = -10'000;
      KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }
    port_->attach_user(*pin_, nullptr);
    port_->close_pin(pin_);
    this->~DMusUserPin();
    ExFreePoolWithTag(this, kDmusUserTag);
  }

  // ---- capture: the end of a service pass, or a new read -------------------------------------
  void deliver() {
    UserRequest* done[16];
    ULONG count = 0;
    {
      KSpinLockGuard guard(lock_);
      for (PLIST_ENTRY e = requests_.Flink; e != &requests_ && count < std::size(done);) {
        UserRequest* r = CONTAINING_RECORD(e, UserRequest, link);
        e = e->Flink;
        if (r->write || r->cancel_taken) continue;
        if (pin_->sink->held() == 0) break;
        if (!take_for_completion(r->irp)) {
          r->cancel_taken = true;  // its cancel routine runs and completes it
          continue;
        }
        unlink(*r);
        fill(*r);
        done[count++] = r;
      }
    }
    for (ULONG i = 0; i < count; ++i) finish(done[i], STATUS_SUCCESS);
  }

 private:
  NTSTATUS copy_records(UserRequest& request, KSSTREAM_HEADER* headers, ULONG count) {
    uint64_t total = 0;
    for (ULONG i = 0; i < count; ++i) total += align_record(headers[i].DataUsed);
    if (total == 0) return STATUS_SUCCESS;
    request.records =
        static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, total, kDmusUserTag));
    if (request.records == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(request.records, 0, total);
    uint64_t at = 0;
    for (ULONG i = 0; i < count; ++i) {
      const uint64_t used = headers[i].DataUsed;
      if (used == 0) continue;
      // One copy, then checked: the caller cannot change what was checked.
      std::memcpy(request.records + at, headers[i].Data, used);
      if (!records_valid(request.records + at, used)) return STATUS_INVALID_PARAMETER;
      at += align_record(used);
    }
    request.size = total;
    return STATUS_SUCCESS;
  }

  NTSTATUS check_reads(UserRequest& request, KSSTREAM_HEADER* headers, ULONG count) {
    for (ULONG i = 0; i < count; ++i)
      if (headers[i].FrameExtent < kRecordBytesMax) return STATUS_BUFFER_TOO_SMALL;
    request.headers = headers;
    request.count = count;
    return STATUS_SUCCESS;
  }

  // Packs the sink's records into the read's buffers (under the lock; no allocation).
  void fill(UserRequest& request) {
    CaptureRecord chunk[kTakeChunk];
    for (ULONG h = 0; h < request.count; ++h) {
      KSSTREAM_HEADER& header = request.headers[h];
      auto* out = static_cast<unsigned char*>(header.Data);
      ULONG used = 0;
      LONGLONG previous_ms = -1;
      for (;;) {
        const ULONG room = (header.FrameExtent - used) / kRecordBytesMax;
        if (room == 0) break;
        const ULONG taken = pin_->sink->take(chunk, room < kTakeChunk ? room : kTakeChunk);
        if (taken == 0) break;
        for (ULONG i = 0; i < taken; ++i) {
          const CaptureRecord& event = chunk[i];
          const LONGLONG ms = event.time / 10'000;
          if (previous_ms < 0) {
            header.PresentationTime.Time = ms * 10'000;
            header.PresentationTime.Numerator = 1;
            header.PresentationTime.Denominator = 1;
            header.OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_TIMEVALID;
            previous_ms = ms;
          }
          const KSMUSICFORMAT record{ULONG(ms > previous_ms ? ms - previous_ms : 0), event.count};
          previous_ms = ms > previous_ms ? ms : previous_ms;
          std::memcpy(out + used, &record, sizeof record);
          std::memset(out + used + sizeof record, 0, DMUS_KERNEL_EVENT_INLINE);
          std::memcpy(out + used + sizeof record, event.bytes, event.count);
          used += ULONG(sizeof record + align_record(event.count));
        }
      }
      header.DataUsed = used;
      if (used == 0) break;
    }
  }

  // ---- render: records to events ------------------------------------------------------------
  static void events_returned(PVOID context) {
    auto* self = static_cast<DMusUserPin*>(context);
    // Under the pool's lock: only note it. A feeder at work goes round once more (it may have
    // just found the pool empty); otherwise one is queued.
    KSpinLockGuard guard(self->lock_);
    if (self->feeding_) {
      self->feed_again_ = true;
      return;
    }
    if (self->item_queued_ || IsListEmpty(&self->requests_)) return;
    self->item_queued_ = true;
    ExQueueWorkItem(&self->feed_item_, DelayedWorkQueue);
  }

  static void feed_routine(PVOID context) {
    auto* self = static_cast<DMusUserPin*>(context);
    {
      KSpinLockGuard guard(self->lock_);
      self->item_queued_ = false;
      self->item_running_ = true;
    }
    self->feed();
    KSpinLockGuard guard(self->lock_);
    self->item_running_ = false;
  }

  // One feeder at a time; a call while it runs makes it go round once more.
  void feed() {
    {
      KSpinLockGuard guard(lock_);
      if (feeding_) {
        feed_again_ = true;
        return;
      }
      feeding_ = true;
    }
    for (;;) {
      UserRequest* request = nullptr;
      {
        KSpinLockGuard guard(lock_);
        feed_again_ = false;
        for (PLIST_ENTRY e = requests_.Flink; e != &requests_; e = e->Flink) {
          UserRequest* r = CONTAINING_RECORD(e, UserRequest, link);
          if (r->write) {
            request = r;
            break;
          }
        }
        if (request == nullptr) {
          feeding_ = false;
          return;
        }
        request->busy = true;
      }
      const bool stalled = !feed_one(*request);
      NTSTATUS status = request->status;
      bool complete = false;
      {
        KSpinLockGuard guard(lock_);
        request->busy = false;
        const bool over = request->offset == request->size || !NT_SUCCESS(request->status);
        if (request->cancel_taken) {
          unlink(*request);
          complete = true;
          if (!over) status = STATUS_CANCELLED;
        } else if (over) {
          unlink(*request);
          if (take_for_completion(request->irp))
            complete = true;
          else
            request->cancel_taken = true;  // the cancel path completes it
        } else if (stalled && !feed_again_) {
          feeding_ = false;  // the pool's next return wakes the feeder
          return;
        }
      }
      if (complete) finish(request, status);
    }
  }

  // Queues the write's records until done or the pool is empty (false).
  bool feed_one(UserRequest& request) {
    while (request.offset < request.size && NT_SUCCESS(request.status)) {
      KSMUSICFORMAT record;
      std::memcpy(&record, request.records + request.offset, sizeof record);
      const REFERENCE_TIME delta = REFERENCE_TIME(record.TimeDeltaMs) * 10'000 + request.carried;
      const uint64_t next = request.offset + sizeof record + align_record(record.ByteCount);
      if (record.ByteCount == 0) {
        request.carried = delta;
        request.offset = next;
        continue;
      }
      PDMUS_KERNEL_EVENT event = port_->make_event(
          *pin_, request.records + request.offset + sizeof record, record.ByteCount);
      if (event == nullptr) return false;
      request.status = port_->queue_event(*pin_, event, delta);
      request.carried = 0;
      request.offset = next;
    }
    return true;
  }

  // ---- requests -----------------------------------------------------------------------------
  void unlink(UserRequest& request) {
    if (!request.linked) return;
    RemoveEntryList(&request.link);
    request.linked = false;
  }

  void free_request(UserRequest* request) {
    if (request->records != nullptr) ExFreePoolWithTag(request->records, kDmusUserTag);
    ExFreePoolWithTag(request, kDmusUserTag);
  }

  void finish(UserRequest* request, NTSTATUS status) {
    PIRP irp = request->irp;
    irp->Tail.Overlay.DriverContext[0] = nullptr;
    free_request(request);
    complete_stream(irp, status);
    KSpinLockGuard guard(lock_);
    if (--pending_ == 0) KeSetEvent(&idle_, IO_NO_INCREMENT, FALSE);
  }

  PortDMus* port_;
  Pin* pin_;
  KSPIN_LOCK lock_;  // every field below
  LIST_ENTRY requests_;
  LONG pending_ = 0;  // requests not yet completed
  KEVENT idle_;       // set while none is pending
  NTSTATUS failed_ = STATUS_SUCCESS;  // the port shut down: what new requests get
  bool feeding_ = false;
  bool feed_again_ = false;
  bool item_queued_ = false;   // the feeder's work item waits to run
  bool item_running_ = false;  // it runs
  WORK_QUEUE_ITEM feed_item_;
};

void user_deliver(DMusUserPin& user) {
  user.deliver();
}

void user_fail_all(DMusUserPin& user, NTSTATUS status) {
  user.fail_all(status);
}

ULONG PortDMus::instances(ULONG pin_id) {
  if (pin_id >= kMaxPins) return 0;
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  const ULONG count = instances_[pin_id];
  KeReleaseSpinLock(&lock_, irql);
  return count;
}

NTSTATUS PortDMus::open_user_pin(ULONG pin_id, const KSDATAFORMAT* format, ULONG, UserPin** out) {
  *out = nullptr;
  void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(DMusUserPin), kDmusUserTag);
  if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = STATUS_SUCCESS;
  Pin* pin = open_pin(pin_id, &status, format);
  if (pin == nullptr) {
    ExFreePoolWithTag(memory, kDmusUserTag);
    return status;
  }
  auto* user = new (memory) DMusUserPin(this, pin);
  user->start();
  *out = user;
  return STATUS_SUCCESS;
}

}  // namespace ks::pcl
