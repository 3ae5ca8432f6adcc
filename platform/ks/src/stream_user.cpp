// What applications reach through the request decoder: the filter by its interface's reference
// string, pins on the stream side's calls, the Pin and Connection items the class answers itself,
// and stream requests carried as one data request each.
//
// A stream request's record lives until three parties are done with it: the dispatch routine that
// sent it, its outcome (the completion routine, or the failed send) and the IRP's cancel routine
// (which either runs or is taken away at the outcome). Only the last one completes the IRP, so no
// party ever touches a completed IRP. A cancel hands the request to the minidriver by its id, and
// the completion routine waits for any such call in progress before it returns (the request, and
// with it the id, goes once the routine has returned).
#include <cstring>
#include <string_view>

#include "kernel/emu/Kernel.h"
#include "stream_device.h"

namespace ks::stream {

namespace {

constexpr ULONG kStreamUserTag = PoolTag("StrU");

// The class's record of an open pin handle (the file's FsContext).
struct UserPin {
  PinInstance* instance;
  KSPIN_LOCK lock;     // the requests list and every field of its records
  LIST_ENTRY requests;  // in flight
  LONG cancels;         // pin_cancel calls in progress
  KEVENT cancels_idle;  // set whenever no pin_cancel call is in progress
};

struct UserRequest {
  PIRP irp;
  UserPin* pin;
  LIST_ENTRY link;
  LONG shares;  // sender, outcome, cancel routine (and a cleanup in progress)
  ULONG_PTR id;
  NTSTATUS status;
  bool sent;           // pin_data accepted it: id is valid until `done`
  bool done;           // the outcome is in: no new pin_cancel
  bool cancel_wanted;  // cancelled before it was sent
};

ClassDevice& device_of(PDEVICE_OBJECT self) {
  ClassDevice* device = class_device(self);
  if (device == nullptr) kern::verifier_stop("stream class: a request for a foreign device");
  return *device;
}

UserPin* user_pin(PFILE_OBJECT file) {
  return static_cast<UserPin*>(file->FsContext);
}

UserRequest* user_request(PIRP irp) {
  return static_cast<UserRequest*>(irp->Tail.Overlay.DriverContext[0]);
}

void release(UserRequest& request) {
  {
    KSpinLockGuard guard(request.pin->lock);
    if (--request.shares != 0) return;
    RemoveEntryList(&request.link);
  }
  PIRP irp = request.irp;
  const NTSTATUS status = request.status;
  ExFreePoolWithTag(&request, kStreamUserTag);
  irp->Tail.Overlay.DriverContext[0] = nullptr;
  complete_stream(irp, status);
}

// Hands the request to the minidriver's cancel handler unless it is over or not yet sent.
// Called without the lock.
void cancel_sent(UserRequest& request) {
  UserPin& pin = *request.pin;
  ULONG_PTR id = 0;
  {
    KSpinLockGuard guard(pin.lock);
    if (!request.sent || request.done) return;
    id = request.id;
    if (pin.cancels++ == 0) KeResetEvent(&pin.cancels_idle);
  }
  pin_cancel(pin.instance, id);
  KSpinLockGuard guard(pin.lock);
  if (--pin.cancels == 0) KeSetEvent(&pin.cancels_idle, IO_NO_INCREMENT, FALSE);
}

// The request's outcome is in: no cancel may start any more; the cancel routine's share goes
// with it unless that routine runs or has run.
void outcome(UserRequest& request, NTSTATUS status) {
  {
    KSpinLockGuard guard(request.pin->lock);
    request.done = true;
    request.status = status;
  }
  if (take_for_completion(request.irp)) release(request);
  release(request);
}

void on_data_done(PVOID context, const DataCompletion& done) {
  auto& request = *static_cast<UserRequest*>(context);
  UserPin& pin = *request.pin;
  outcome(request, done.status);
  // A cancel that read the id before `done` may still be inside pin_cancel with it.
  for (;;) {
    {
      KSpinLockGuard guard(pin.lock);
      if (pin.cancels == 0) return;
    }
    KeWaitForSingleObject(&pin.cancels_idle, Executive, KernelMode, FALSE, nullptr);
  }
}

// ---- the table ---------------------------------------------------------------------------------

NTSTATUS open_filter(PDEVICE_OBJECT self, PFILE_OBJECT file, const UNICODE_STRING* reference) {
  ClassDevice& device = device_of(self);
  const std::u16string_view name(reference->Buffer, reference->Length / sizeof(WCHAR));
  constexpr std::u16string_view kGlobal = u"GLOBAL";
  bool matches = name.size() == kGlobal.size();
  for (size_t i = 0; matches && i < name.size(); ++i) {
    const char16_t c = name[i] >= u'a' && name[i] <= u'z' ? char16_t(name[i] - 32) : name[i];
    matches = c == kGlobal[i];
  }
  if (!matches) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (!device.initialized || device.descriptor == nullptr) return STATUS_DEVICE_NOT_READY;
  file->FsContext = nullptr;
  return STATUS_SUCCESS;
}

NTSTATUS open_pin(PDEVICE_OBJECT self, PFILE_OBJECT file, PFILE_OBJECT,
                  const KSPIN_CONNECT* connect, const KSDATAFORMAT* format, ULONG format_size) {
  auto* pin =
      static_cast<UserPin*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(UserPin), kStreamUserTag));
  if (pin == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(pin, 0, sizeof *pin);
  KeInitializeSpinLock(&pin->lock);
  InitializeListHead(&pin->requests);
  KeInitializeEvent(&pin->cancels_idle, NotificationEvent, TRUE);
  // Instance counts are the minidriver's to keep.
  const NTSTATUS status = ks::pin_open(self, connect->PinId, format, format_size, &pin->instance);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(pin, kStreamUserTag);
    return status;
  }
  file->FsContext = pin;
  return status;
}

void close(PDEVICE_OBJECT, PFILE_OBJECT file, ObjectKind kind) {
  if (kind != ObjectKind::pin) return;
  UserPin* pin = user_pin(file);
  if (pin == nullptr) return;
  ks::pin_close(pin->instance);
  ExFreePoolWithTag(pin, kStreamUserTag);
  file->FsContext = nullptr;
}

// The Pin items of a filter, answered from the minidriver's stream descriptor.
class StreamPinFacts final : public PinFacts {
 public:
  explicit StreamPinFacts(ClassDevice& device) : device_(device) {}
  ULONG pin_count() override { return device_.descriptor->StreamHeader.NumberOfStreams; }
  KSPIN_CINSTANCES instances(ULONG pin) override {
    return {info(pin).NumberOfPossibleInstances, pins_open_of(device_, pin)};
  }
  KSPIN_DATAFLOW dataflow(ULONG pin) override { return info(pin).DataFlow; }
  ULONG range_count(ULONG pin) override { return info(pin).NumberOfFormatArrayEntries; }
  const KSDATARANGE* range(ULONG pin, ULONG index) override {
    return info(pin).StreamFormatsArray[index];
  }
  NTSTATUS intersect(ULONG pin, const KSDATARANGE* caller_range, void* data, ULONG data_size,
                     ULONG* returned) override {
    return device_intersect(device_, pin, caller_range, data, data_size, returned);
  }

 private:
  const HW_STREAM_INFORMATION& info(ULONG pin) { return (&device_.descriptor->StreamInfo)[pin]; }
  ClassDevice& device_;
};

NTSTATUS property(PDEVICE_OBJECT self, PIRP irp, PFILE_OBJECT file, ObjectKind kind,
                  const KSPROPERTY* property, ULONG property_size, void* data, ULONG data_size) {
  ClassDevice& device = device_of(self);
  const bool get = (property->Flags & KSPROPERTY_TYPE_GET) != 0;
  const bool set = (property->Flags & KSPROPERTY_TYPE_SET) != 0;
  if (get == set) return STATUS_NOT_FOUND;  // neither, or both: no such request here
  ULONG returned = 0;
  NTSTATUS status;
  if (kind == ObjectKind::filter) {
    if (!device.initialized || device.descriptor == nullptr) return STATUS_DEVICE_NOT_READY;
    if (property->Set == KSPROPSETID_Pin) {
      StreamPinFacts facts(device);
      return answer_pin_item(facts, irp, property, property_size, data, data_size);
    }
    status = device_property(device, get, property, property_size, data, data_size, &returned);
  } else {
    PinInstance* pin = user_pin(file)->instance;
    if (property->Set == KSPROPSETID_Connection && property->Id == KSPROPERTY_CONNECTION_STATE) {
      if (data_size < sizeof(KSSTATE)) return STATUS_BUFFER_TOO_SMALL;
      KSSTATE state;
      if (!get) {
        std::memcpy(&state, data, sizeof state);
        return ks::pin_state_set(pin, state);
      }
      status = ks::pin_state_get(pin, &state);
      if (!NT_SUCCESS(status)) return status;
      std::memcpy(data, &state, sizeof state);
      irp->IoStatus.Information = sizeof state;
      return status;
    }
    status = ks::pin_property(pin, get, property, property_size, data, data_size, &returned);
  }
  if (get && (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW))
    irp->IoStatus.Information = returned > data_size ? data_size : returned;
  return status;
}

NTSTATUS stream(PDEVICE_OBJECT, PIRP irp, PFILE_OBJECT file, bool write, KSSTREAM_HEADER* headers,
                ULONG count, ULONG header_size) {
  // The minidriver walks the headers as an array of the plain record.
  if (header_size != sizeof(KSSTREAM_HEADER)) return STATUS_INVALID_PARAMETER;
  UserPin& pin = *user_pin(file);
  auto* request = static_cast<UserRequest*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(UserRequest), kStreamUserTag));
  if (request == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(request, 0, sizeof *request);
  request->irp = irp;
  request->pin = &pin;
  request->shares = 3;
  irp->Tail.Overlay.DriverContext[0] = request;
  {
    KSpinLockGuard guard(pin.lock);
    if (pend_cancelable(irp) == STATUS_CANCELLED) {
      guard.unlock();
      irp->Tail.Overlay.DriverContext[0] = nullptr;
      ExFreePoolWithTag(request, kStreamUserTag);
      return STATUS_CANCELLED;
    }
    InsertTailList(&pin.requests, &request->link);
  }
  ULONG_PTR id = 0;
  const NTSTATUS status =
      ks::pin_data(pin.instance, write, headers, count, on_data_done, request, &id);
  if (status == STATUS_PENDING) {
    bool cancel_now = false;
    {
      KSpinLockGuard guard(pin.lock);
      request->id = id;
      request->sent = true;
      cancel_now = request->cancel_wanted;
    }
    if (cancel_now) cancel_sent(*request);
  } else {
    outcome(*request, status);  // nothing was sent: no routine will run
  }
  release(*request);
  return STATUS_PENDING;
}

void cancel(PDEVICE_OBJECT, PIRP irp) {
  UserRequest& request = *user_request(irp);
  {
    KSpinLockGuard guard(request.pin->lock);
    request.cancel_wanted = true;
  }
  cancel_sent(request);
  release(request);
}

const Dispatch kUserDispatch = {open_filter, open_pin, close, property, stream, cancel};

}  // namespace

const Dispatch& user_dispatch() {
  return kUserDispatch;
}

NTSTATUS user_cleanup(PDEVICE_OBJECT, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (kind_of(file) == ObjectKind::pin && user_pin(file) != nullptr) {
    // The last handle went: what the pin still has in flight is cancelled, each request once.
    UserPin& pin = *user_pin(file);
    for (;;) {
      UserRequest* chosen = nullptr;
      {
        KSpinLockGuard guard(pin.lock);
        for (PLIST_ENTRY e = pin.requests.Flink; e != &pin.requests; e = e->Flink) {
          UserRequest* r = CONTAINING_RECORD(e, UserRequest, link);
          if (r->cancel_wanted) continue;
          r->cancel_wanted = true;
          ++r->shares;
          chosen = r;
          break;
        }
      }
      if (chosen == nullptr) break;
      cancel_sent(*chosen);
      release(*chosen);
    }
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

}  // namespace ks::stream
