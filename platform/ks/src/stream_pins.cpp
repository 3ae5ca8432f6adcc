// Pins of a stream-class filter: open with the caller's format bytes, state steps, stream
// properties and the master clock, and the close that drains a pin's data requests first.
#include <cstring>

#include "kernel/emu/Kernel.h"
#include "stream_device.h"

namespace ks::stream {

namespace {

// Long enough for any minidriver that waits on its hardware; past it a request is lost.
constexpr LONGLONG kDrainLimit = -60LL * 10'000'000;

// Every entry point in this file checks this first, because the requests it sends wait on events
// and take the pins mutex.
void at_passive(const char* call) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) kern::verifier_stop("%s above PASSIVE_LEVEL", call);
}

// Reinterprets the opaque instance as a Pin and accepts it only if its magic is Pin::kMagic; a
// null pointer or a wrong magic goes to verifier_stop.
Pin& pin_checked(PinInstance* instance, const char* call) {
  auto* pin = reinterpret_cast<Pin*>(instance);
  if (pin == nullptr || pin->magic != Pin::kMagic)
    kern::verifier_stop("%s: not a pin of the stream class (%p)", call,
                        static_cast<void*>(instance));
  return *pin;
}

// Looks up the top of the filter's device stack, which the call returns referenced. class_device
// accepts it only if its extension carries the class magic and points back at it. The reference is
// dropped before returning, so the caller holds no reference on the device it gets.
ClassDevice* device_of_filter(PDEVICE_OBJECT filter) {
  if (filter == nullptr) return nullptr;
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(filter);
  if (top == nullptr) return nullptr;
  ClassDevice* device = class_device(top);
  ObDereferenceObject(top);
  return device;
}

// Sends one stream request bound to the pin's stream object and waits for it. setup fills
// CommandData from context before request_run. The finished SRB is copied into result before the
// request is freed, so callers read outputs from their copy and never from the freed request.
NTSTATUS control(Pin& pin, SRB_COMMAND command,
                 void (*setup)(HW_STREAM_REQUEST_BLOCK&, void*), void* context,
                 HW_STREAM_REQUEST_BLOCK* result = nullptr) {
  Request* request = request_new(*pin.device, command, stream_of(pin));
  if (request == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  setup(request->srb, context);
  const NTSTATUS status = request_run(*pin.device, *request);
  if (result != nullptr) *result = request->srb;
  request_free(request);
  return status;
}

// Sends every pending request of the pin to the minidriver's cancel handler once.
void cancel_pending(Pin& pin) {
  // The scan starts again from the list head on every pass because the lock is dropped around
  // pin_cancel, and the list may change meanwhile. With three pending requests, three passes each
  // send one cancel, and a fourth pass finds none and returns.
  for (;;) {
    Request* chosen = nullptr;
    {
      KSpinLockGuard guard(pin.lock);
      for (PLIST_ENTRY e = pin.pending.Flink; e != &pin.pending; e = e->Flink) {
        Request* r = CONTAINING_RECORD(e, Request, link);
        // cancel_sent ensures a request that is still pending on a later pass is not cancelled a
        // second time.
        if (r->cancel_sent) continue;
        r->cancel_sent = true;
        // The extra reference, taken while the lock still holds the request in the list, keeps it
        // allocated through pin_cancel after the lock is released; request_release drops it.
        InterlockedIncrement(&r->references);
        chosen = r;
        break;
      }
    }
    if (chosen == nullptr) return;
    // The request's address is the ULONG_PTR that identifies it to pin_cancel.
    pin_cancel(reinterpret_cast<PinInstance*>(&pin), reinterpret_cast<ULONG_PTR>(chosen));
    request_release(*chosen);
  }
}

// Cancels and drains the pin's requests, then tells the minidriver the stream is closed.
// Called under the device's pins mutex.
NTSTATUS pin_shutdown(Pin& pin) {
  {
    KSpinLockGuard guard(pin.lock);
    // closing is set under pin.lock before the cancel pass starts.
    pin.closing = true;
  }
  cancel_pending(pin);
  LARGE_INTEGER limit;
  // The negative value makes the wait relative, in 100 ns units: -60 × 10,000,000 units is a wait
  // of at most 60 seconds for idle.
  limit.QuadPart = kDrainLimit;
  // idle starts signalled in pin_new, so a pin that never had data requests passes at once. A
  // timeout stops the verifier with the number of requests still pending.
  if (KeWaitForSingleObject(&pin.idle, Executive, KernelMode, FALSE, &limit) == STATUS_TIMEOUT)
    kern::verifier_stop("stream class: stream %lu closed with %lu data request(s) left pending",
                        static_cast<unsigned long>(stream_of(pin)->StreamNumber),
                        static_cast<unsigned long>(pin.pending_count));
  // The delivery worker sets the event under the lock: once we hold it, the worker is done.
  { KSpinLockGuard guard(pin.lock); }
  // This is the result if request_new fails and the close request is never sent.
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  if (Request* request = request_new(*pin.device, SRB_CLOSE_STREAM, nullptr)) {
    // The close is sent as a device command (see request_run), so the stream object goes into the
    // SRB after creation and not through request_new's stream argument.
    request->srb.StreamObject = stream_of(pin);
    status = request_run(*pin.device, *request);
    request_free(request);
  }
  // open is cleared only after the close request returns, with release ordering for readers of
  // pin_is_open.
  __atomic_store_n(&pin.open, false, __ATOMIC_RELEASE);
  if (pin.format != nullptr) ExFreePoolWithTag(pin.format, kPoolTag);
  // Nulling format keeps pin_free, which runs later in pin_close, from freeing it a second time.
  pin.format = nullptr;
  return status;
}

}  // namespace

// Uses one non-paged block: the Pin, the HW_STREAM_OBJECT at kStreamObjectOffset and the
// minidriver's per-stream extension at kStreamExtensionOffset. Its size is kStreamExtensionOffset
// plus PerStreamExtensionSize.
Pin* pin_new(ClassDevice& device, ULONG index) {
  const size_t bytes = kStreamExtensionOffset + device.init.PerStreamExtensionSize;
  auto* pin = static_cast<Pin*>(ExAllocatePoolWithTag(NonPagedPool, bytes, kPoolTag));
  if (pin == nullptr) return nullptr;
  // The whole block is zeroed, the minidriver's extension included, so every flag and count starts
  // at zero.
  std::memset(pin, 0, bytes);
  pin->magic = Pin::kMagic;
  pin->device = &device;
  pin->fdo = device.self;
  // Holds the FDO for as long as the pin exists; pin_free releases it.
  ObReferenceObject(pin->fdo);
  pin->state = KSSTATE_STOP;
  KeInitializeSpinLock(&pin->lock);
  InitializeListHead(&pin->pending);
  InitializeListHead(&pin->completed);
  InitializeListHead(&pin->link);
  // A notification event that starts signalled: a pin with nothing pending counts as idle.
  KeInitializeEvent(&pin->idle, NotificationEvent, TRUE);
  ExInitializeWorkItem(&pin->delivery, data_deliver, pin);
  PHW_STREAM_OBJECT stream = stream_of(*pin);
  stream->SizeOfThisPacket = sizeof(HW_STREAM_OBJECT);
  stream->StreamNumber = index;
  stream->HwDeviceExtension = device.hw_extension;
  // With a PerStreamExtensionSize of 0 the minidriver gets a null HwStreamExtension, not a pointer
  // just past the block.
  stream->HwStreamExtension = device.init.PerStreamExtensionSize == 0
                                  ? nullptr
                                  : reinterpret_cast<char*>(pin) + kStreamExtensionOffset;
  return pin;
}

// Accepts null, which pin_open relies on when pin_new failed.
void pin_free(Pin* pin) {
  if (pin == nullptr) return;
  // The FDO is saved first because the pin's memory is gone before the reference is dropped.
  PDEVICE_OBJECT fdo = pin->fdo;
  if (pin->format != nullptr) ExFreePoolWithTag(pin->format, kPoolTag);
  pin->magic = 0;
  ExFreePoolWithTag(pin, kPoolTag);
  ObDereferenceObject(fdo);
}

// The stream object lives at a fixed offset inside the pin's own allocation; pin_new sets up the
// same layout.
PHW_STREAM_OBJECT stream_of(Pin& pin) {
  return reinterpret_cast<PHW_STREAM_OBJECT>(reinterpret_cast<char*>(&pin) +
                                             kStreamObjectOffset);
}

// Shuts down every open pin while holding pins_mutex, as pin_shutdown requires. Pins stay listed
// and allocated; pin_close later unlinks and frees them.
void pins_close_all(ClassDevice& device) {
  KeWaitForSingleObject(&device.pins_mutex, Executive, KernelMode, FALSE, nullptr);
  for (PLIST_ENTRY e = device.pins.Flink; e != &device.pins; e = e->Flink) {
    Pin* pin = CONTAINING_RECORD(e, Pin, link);
    if (pin_is_open(*pin)) pin_shutdown(*pin);
  }
  KeReleaseMutex(&device.pins_mutex, FALSE);
}

// Counts open pins of one stream index under pins_mutex. For example, two open instances of stream
// 1 and one of stream 0 give 2 for index 1.
ULONG pins_open_of(ClassDevice& device, ULONG index) {
  ULONG count = 0;
  KeWaitForSingleObject(&device.pins_mutex, Executive, KernelMode, FALSE, nullptr);
  for (PLIST_ENTRY e = device.pins.Flink; e != &device.pins; e = e->Flink) {
    Pin* pin = CONTAINING_RECORD(e, Pin, link);
    if (pin_is_open(*pin) && stream_of(*pin)->StreamNumber == index) ++count;
  }
  KeReleaseMutex(&device.pins_mutex, FALSE);
  return count;
}

}  // namespace ks::stream

namespace ks {

using stream::ClassDevice;
using stream::Pin;
using stream::Request;

NTSTATUS pin_open(PDEVICE_OBJECT filter, ULONG index, const void* format, ULONG format_bytes,
                  PinInstance** instance) {
  stream::at_passive("pin_open");
  *instance = nullptr;
  ClassDevice* device = stream::device_of_filter(filter);
  if (device == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  // The buffer must hold at least a KSDATAFORMAT header before its FormatSize can be read.
  if (format == nullptr || format_bytes < sizeof(KSDATAFORMAT)) return STATUS_INVALID_PARAMETER;
  KSDATAFORMAT head;
  // The header is copied to a local, so the caller's buffer is read without assuming it is
  // aligned.
  std::memcpy(&head, format, sizeof(head));
  // FormatSize must equal the byte count exactly. For example, a 96-byte buffer whose header says
  // 88 is rejected.
  if (head.FormatSize != format_bytes) return STATUS_INVALID_PARAMETER;

  // pins_mutex is held from the readiness check to the insertion into device->pins, so
  // minidriver_stop's pins_close_all cannot run in between.
  KeWaitForSingleObject(&device->pins_mutex, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = STATUS_SUCCESS;
  Pin* pin = nullptr;
  if (!device->initialized || device->descriptor == nullptr) {
    status = STATUS_DEVICE_NOT_READY;
  } else if (index >= device->descriptor->StreamHeader.NumberOfStreams) {
    status = STATUS_INVALID_PARAMETER;
  } else if ((pin = stream::pin_new(*device, index)) == nullptr) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else {
    // The pin owns its own copy of the format because OpenFormat keeps pointing at it;
    // pin_shutdown or pin_free releases it.
    pin->format = static_cast<PKSDATAFORMAT>(
        ExAllocatePoolWithTag(NonPagedPool, format_bytes, stream::kPoolTag));
    // If the format copy could not be allocated, no open request is made and the failure is
    // reported as out of resources.
    Request* request = pin->format == nullptr
                           ? nullptr
                           : stream::request_new(*device, SRB_OPEN_STREAM, nullptr);
    if (request == nullptr) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      std::memcpy(pin->format, format, format_bytes);
      request->srb.CommandData.OpenFormat = pin->format;
      request->srb.StreamObject = stream::stream_of(*pin);
      status = stream::request_run(*device, *request);
      stream::request_free(request);
    }
    // Only a successful open marks the pin open and lists it; a failed pin is never seen by
    // pins_close_all.
    if (NT_SUCCESS(status)) {
      __atomic_store_n(&pin->open, true, __ATOMIC_RELEASE);
      pin->listed = true;
      InsertTailList(&device->pins, &pin->link);
    }
  }
  KeReleaseMutex(&device->pins_mutex, FALSE);
  // The failed pin is freed after the mutex is released. pin may be null here, which pin_free
  // accepts.
  if (!NT_SUCCESS(status)) {
    stream::pin_free(pin);
    return status;
  }
  *instance = reinterpret_cast<PinInstance*>(pin);
  return status;
}

NTSTATUS pin_close(PinInstance* instance) {
  stream::at_passive("pin_close");
  Pin& pin = stream::pin_checked(instance, "pin_close");
  ClassDevice& device = *pin.device;
  KeWaitForSingleObject(&device.pins_mutex, Executive, KernelMode, FALSE, nullptr);
  // A pin already shut down by pins_close_all reports STATUS_SUCCESS without a second close
  // request.
  const NTSTATUS status = stream::pin_is_open(pin) ? stream::pin_shutdown(pin) : STATUS_SUCCESS;
  if (pin.listed) RemoveEntryList(&pin.link);
  pin.listed = false;
  KeReleaseMutex(&device.pins_mutex, FALSE);
  // After this the instance pointer no longer refers to a pin.
  stream::pin_free(&pin);
  return status;
}

NTSTATUS pin_state_set(PinInstance* instance, KSSTATE state) {
  stream::at_passive("pin_state_set");
  Pin& pin = stream::pin_checked(instance, "pin_state_set");
  if (!stream::pin_is_open(pin)) return STATUS_DEVICE_NOT_READY;
  // KSSTATE_STOP through KSSTATE_RUN are 0 to 3; anything above 3 is rejected.
  if (state > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
  while (pin.state != state) {
    // Moves one state per request. For example, STOP to RUN sends ACQUIRE, PAUSE and RUN, and RUN
    // to STOP sends PAUSE, ACQUIRE and STOP.
    KSSTATE next = KSSTATE(pin.state < state ? pin.state + 1 : pin.state - 1);
    const NTSTATUS status = stream::control(
        pin, SRB_SET_STREAM_STATE,
        [](HW_STREAM_REQUEST_BLOCK& srb, void* s) {
          srb.CommandData.StreamState = *static_cast<KSSTATE*>(s);
        },
        &next);
    // On failure pin.state keeps the last state the minidriver accepted, so a retry continues from
    // there.
    if (!NT_SUCCESS(status)) return status;
    pin.state = next;
  }
  return STATUS_SUCCESS;
}

NTSTATUS pin_state_get(PinInstance* instance, KSSTATE* state) {
  stream::at_passive("pin_state_get");
  Pin& pin = stream::pin_checked(instance, "pin_state_get");
  if (!stream::pin_is_open(pin)) return STATUS_DEVICE_NOT_READY;
  HW_STREAM_REQUEST_BLOCK result{};
  // No CommandData is needed. The state comes back in the SRB copy, because control has already
  // freed the request.
  const NTSTATUS status =
      stream::control(pin, SRB_GET_STREAM_STATE, [](HW_STREAM_REQUEST_BLOCK&, void*) {}, nullptr,
                      &result);
  if (NT_SUCCESS(status)) *state = result.CommandData.StreamState;
  return status;
}

NTSTATUS pin_property(PinInstance* instance, bool get, const void* property,
                      ULONG property_bytes, void* data, ULONG data_bytes, ULONG* returned) {
  stream::at_passive("pin_property");
  Pin& pin = stream::pin_checked(instance, "pin_property");
  // returned is zeroed first, so every early exit reports 0 bytes.
  if (returned != nullptr) *returned = 0;
  if (!stream::pin_is_open(pin) || pin.device->descriptor == nullptr)
    return STATUS_DEVICE_NOT_READY;
  if (property == nullptr || property_bytes < sizeof(KSPROPERTY)) return STATUS_BUFFER_TOO_SMALL;
  KSPROPERTY head;
  std::memcpy(&head, property, sizeof(head));
  // The stream's HW_STREAM_INFORMATION is picked by its StreamNumber, counting from StreamInfo in
  // the descriptor.
  const HW_STREAM_INFORMATION& info =
      (&pin.device->descriptor->StreamInfo)[stream::stream_of(pin)->StreamNumber];
  ULONG set_index = 0;
  // A linear search of the stream's property sets by GUID; with no match, set_index ends equal to
  // the entry count.
  while (set_index < info.NumStreamPropArrayEntries &&
         !(*info.StreamPropertiesArray[set_index].Set == head.Set))
    ++set_index;
  if (set_index == info.NumStreamPropArrayEntries) return STATUS_NOT_FOUND;
  const KSPROPERTY_ITEM* item = stream::item_of(info.StreamPropertiesArray[set_index], head.Id);
  // The item must exist in the set and support the requested direction.
  if (item == nullptr || !(get ? item->GetSupported : item->SetSupported)) return STATUS_NOT_FOUND;
  // Both buffers must meet the item's minimum sizes before anything is sent.
  if (property_bytes < item->MinProperty || data_bytes < item->MinData)
    return STATUS_BUFFER_TOO_SMALL;

  // The property is copied so that Flags can be overwritten without touching the caller's buffer.
  auto* copy = static_cast<KSPROPERTY*>(
      ExAllocatePoolWithTag(NonPagedPool, property_bytes, stream::kPoolTag));
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(copy, property, property_bytes);
  copy->Flags = get ? KSPROPERTY_TYPE_GET : KSPROPERTY_TYPE_SET;
  // The descriptor lives on the stack; this is sound only because control waits for the request to
  // finish.
  STREAM_PROPERTY_DESCRIPTOR descriptor{copy, set_index, data, property_bytes, data_bytes};
  HW_STREAM_REQUEST_BLOCK result{};
  const NTSTATUS status = stream::control(
      pin, get ? SRB_GET_STREAM_PROPERTY : SRB_SET_STREAM_PROPERTY,
      [](HW_STREAM_REQUEST_BLOCK& srb, void* d) {
        srb.CommandData.PropertyInfo = static_cast<PSTREAM_PROPERTY_DESCRIPTOR>(d);
      },
      &descriptor, &result);
  ExFreePoolWithTag(copy, stream::kPoolTag);
  // The transferred byte count is reported even when the status is a failure.
  if (returned != nullptr) *returned = result.ActualBytesTransferred;
  return status;
}

NTSTATUS pin_master_clock(PinInstance* instance, HANDLE clock) {
  stream::at_passive("pin_master_clock");
  Pin& pin = stream::pin_checked(instance, "pin_master_clock");
  if (!stream::pin_is_open(pin)) return STATUS_DEVICE_NOT_READY;
  // The clock handle itself travels as control's context pointer.
  return stream::control(
      pin, SRB_INDICATE_MASTER_CLOCK,
      [](HW_STREAM_REQUEST_BLOCK& srb, void* c) {
        srb.CommandData.MasterClockHandle = static_cast<HANDLE>(c);
      },
      clock);
}

// Returns the stream object inside the checked pin's allocation.
PHW_STREAM_OBJECT pin_stream_object(PinInstance* instance) {
  return stream::stream_of(stream::pin_checked(instance, "pin_stream_object"));
}

}  // namespace ks
