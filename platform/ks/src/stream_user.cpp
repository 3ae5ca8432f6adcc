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

constexpr ULONG kUserTag = PoolTag("StrU");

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
  ExFreePoolWithTag(&request, kUserTag);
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
  auto* pin = static_cast<UserPin*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(UserPin), kUserTag));
  if (pin == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(pin, 0, sizeof *pin);
  KeInitializeSpinLock(&pin->lock);
  InitializeListHead(&pin->requests);
  KeInitializeEvent(&pin->cancels_idle, NotificationEvent, TRUE);
  // Instance counts are the minidriver's to keep.
  const NTSTATUS status = ks::pin_open(self, connect->PinId, format, format_size, &pin->instance);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(pin, kUserTag);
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
  ExFreePoolWithTag(pin, kUserTag);
  file->FsContext = nullptr;
}

// The Pin items of a filter, answered from the minidriver's stream descriptor.
NTSTATUS pin_item(ClassDevice& device, PIRP irp, const KSPROPERTY* property, ULONG property_size,
                  void* data, ULONG data_size) {
  if ((property->Flags & KSPROPERTY_TYPE_GET) == 0) return STATUS_NOT_FOUND;
  const HW_STREAM_HEADER& header = device.descriptor->StreamHeader;
  auto answer = [&](const void* value, ULONG bytes) {
    if (data_size < bytes) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(data, value, bytes);
    irp->IoStatus.Information = bytes;
    return STATUS_SUCCESS;
  };
  if (property->Id == KSPROPERTY_PIN_CTYPES) return answer(&header.NumberOfStreams, sizeof(ULONG));
  if (property_size < sizeof(KSP_PIN)) return STATUS_BUFFER_TOO_SMALL;
  const ULONG index = reinterpret_cast<const KSP_PIN*>(property)->PinId;
  if (index >= header.NumberOfStreams) return STATUS_INVALID_PARAMETER;
  const HW_STREAM_INFORMATION& info = (&device.descriptor->StreamInfo)[index];
  switch (property->Id) {
    case KSPROPERTY_PIN_CINSTANCES: {
      const KSPIN_CINSTANCES counts{info.NumberOfPossibleInstances, pins_open_of(device, index)};
      return answer(&counts, sizeof counts);
    }
    case KSPROPERTY_PIN_DATAFLOW:
      return answer(&info.DataFlow, sizeof info.DataFlow);
    case KSPROPERTY_PIN_DATARANGES: {
      // The head, then each range at an 8-byte boundary.
      uint64_t needed = sizeof(KSMULTIPLE_ITEM);
      for (ULONG i = 0; i < info.NumberOfFormatArrayEntries; ++i)
        needed = ((needed + 7) & ~uint64_t{7}) + info.StreamFormatsArray[i]->FormatSize;
      if (needed > kMaxPropertyBytes) return STATUS_INVALID_DEVICE_REQUEST;
      if (data_size == 0) {
        irp->IoStatus.Information = ULONG(needed);
        return STATUS_BUFFER_OVERFLOW;
      }
      if (data_size < needed) return STATUS_BUFFER_TOO_SMALL;
      auto* out = static_cast<unsigned char*>(data);
      const KSMULTIPLE_ITEM head{ULONG(needed), info.NumberOfFormatArrayEntries};
      std::memcpy(out, &head, sizeof head);
      uint64_t at = sizeof head;
      for (ULONG i = 0; i < info.NumberOfFormatArrayEntries; ++i) {
        at = (at + 7) & ~uint64_t{7};
        std::memcpy(out + at, info.StreamFormatsArray[i], info.StreamFormatsArray[i]->FormatSize);
        at += info.StreamFormatsArray[i]->FormatSize;
      }
      irp->IoStatus.Information = ULONG(needed);
      return STATUS_SUCCESS;
    }
    case KSPROPERTY_PIN_DATAINTERSECTION: {
      // The caller's ranges follow the KSP_PIN as a multiple item; the first the minidriver
      // matches gives the format.
      const uint64_t available = uint64_t(property_size) - sizeof(KSP_PIN);
      if (available < sizeof(KSMULTIPLE_ITEM)) return STATUS_BUFFER_TOO_SMALL;
      const auto* base = reinterpret_cast<const unsigned char*>(property) + sizeof(KSP_PIN);
      KSMULTIPLE_ITEM ranges;
      std::memcpy(&ranges, base, sizeof ranges);
      if (ranges.Size < sizeof ranges || ranges.Size > available) return STATUS_INVALID_PARAMETER;
      uint64_t at = sizeof ranges;
      for (ULONG i = 0; i < ranges.Count; ++i) {
        at = (at + 7) & ~uint64_t{7};
        if (at + sizeof(KSDATARANGE) > ranges.Size) return STATUS_INVALID_PARAMETER;
        const auto* range = reinterpret_cast<const KSDATARANGE*>(base + at);
        if (range->FormatSize < sizeof(KSDATARANGE) || at + range->FormatSize > ranges.Size)
          return STATUS_INVALID_PARAMETER;
        ULONG returned = 0;
        const NTSTATUS status = device_intersect(device, index, range, data, data_size, &returned);
        if (status != STATUS_NO_MATCH) {
          if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW)
            irp->IoStatus.Information = returned;
          return status;
        }
        at += range->FormatSize;
      }
      return STATUS_NO_MATCH;
    }
    default:
      return STATUS_NOT_FOUND;
  }
}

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
    if (property->Set == KSPROPSETID_Pin)
      return pin_item(device, irp, property, property_size, data, data_size);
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
  auto* request =
      static_cast<UserRequest*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(UserRequest), kUserTag));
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
      ExFreePoolWithTag(request, kUserTag);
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
