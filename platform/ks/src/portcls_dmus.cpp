// The DirectMusic port (see portcls_dmus.h).
#include "portcls_dmus.h"

#include <cstring>

namespace ks::pcl {

namespace {

// Implements the DirectMusic port: Init binds one miniport and its filter description, open_pin
// creates pins whose miniport streams are created and released outside any port lock, and each
// render pin runs a timer-driven sequencer that forwards queued events when due. The port's spin
// lock guards the pin table, instance counts, taken flags and busy count; each pin's own lock
// guards its queue, state and closing flag. Miniport notifications queue one DPC that services
// capture streams and delivers to waiting applications. close_pin and shut_down race to take each
// pin, and shut_down waits on idle_ for opens and closes in flight before releasing the miniport.
const GUID* first_range_subformat(const PCPIN_DESCRIPTOR& pin) {
  if (pin.KsPinDescriptor.DataRangesCount == 0 || pin.KsPinDescriptor.DataRanges == nullptr)
    return nullptr;
  return &pin.KsPinDescriptor.DataRanges[0]->SubFormat;
}

}  // namespace

PortDMus::PortDMus() {
  KeInitializeSpinLock(&lock_);
  // idle_ starts signalled because no open or close is in flight; busy_ counts them.
  KeInitializeEvent(&idle_, NotificationEvent, TRUE);
  KeInitializeDpc(&notify_dpc_, notify_dpc, this);
}

PortDMus::~PortDMus() {
  if (device_ != nullptr) port_unbind(device_, this);
  // The last Release runs shut_down before deleting, which clears the miniport; a port freed still
  // holding one stops the verifier.
  if (miniport_ != nullptr) kern::verifier_stop("port class: a DMus port freed with its miniport");
}

NTSTATUS PortDMus::QueryInterface(REFGUID iid, PVOID* object) {
  // IUnknown, IPort and IPortDMus all answer with the same IPortDMus pointer; each success adds a
  // reference.
  if (iid == IID_IUnknown || iid == IID_IPort || iid == IID_IPortDMus) {
    *object = static_cast<IPortDMus*>(this);
  } else if (iid == IID_IMasterClock) {
    *object = static_cast<IMasterClock*>(this);
  } else if (iid == kIidPortControl) {
    *object = static_cast<PortControl*>(this);
  } else {
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  AddRef();
  return STATUS_SUCCESS;
}

ULONG PortDMus::Release() {
  const LONG left = --references_;
  if (left == 0) {
    // shut_down waits on events, so the last reference may only go at PASSIVE_LEVEL.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
      kern::verifier_stop("port class: last DMus port reference dropped above PASSIVE_LEVEL");
    shut_down();
    pool_delete(this, kPoolTag);
  }
  return ULONG(left);
}

NTSTATUS PortDMus::Init(PDEVICE_OBJECT device, PIRP, PUNKNOWN miniport, PUNKNOWN adapter,
                        PRESOURCELIST resources) {
  require_passive("IPort::Init");
  if (device == nullptr || miniport == nullptr) return STATUS_INVALID_PARAMETER;
  // A port is initialized once; a second Init fails while a miniport is bound.
  if (miniport_ != nullptr) return STATUS_UNSUCCESSFUL;
  PVOID queried = nullptr;
  NTSTATUS status = miniport->QueryInterface(IID_IMiniportDMus, &queried);
  if (!NT_SUCCESS(status)) return status;
  auto* dmus = static_cast<PMINIPORTDMUS>(queried);
  PSERVICEGROUP group = nullptr;
  status = dmus->Init(adapter, resources, this, &group);
  if (!NT_SUCCESS(status)) {
    if (group != nullptr) group->Release();
    dmus->Release();
    return status;
  }
  PPCFILTER_DESCRIPTOR description = nullptr;
  status = dmus->GetDescription(&description);
  if (NT_SUCCESS(status) && description == nullptr) status = STATUS_INVALID_DEVICE_REQUEST;
  // The pin count may not exceed kMaxPins, the size of the port's pin table.
  if (NT_SUCCESS(status) && description->PinCount > kMaxPins) status = STATUS_TOO_MANY_NODES;
  // Binding to the adapter lets subdevices_release shut this port down even if it is never
  // registered.
  if (NT_SUCCESS(status) && !port_bind(device, this)) status = STATUS_INSUFFICIENT_RESOURCES;
  if (!NT_SUCCESS(status)) {
    if (group != nullptr) group->Release();
    dmus->Release();
    return status;
  }
  // Only after every check passes does the port keep the miniport reference from QueryInterface
  // and the group from the miniport's Init.
  miniport_ = dmus;
  miniport_group_ = group;
  description_ = description;
  device_ = device;
  return STATUS_SUCCESS;
}

void PortDMus::RegisterServiceGroup(PSERVICEGROUP group) {
  // The new group is referenced before the old one is released, so registering the same group
  // again never drops its count to zero.
  if (group != nullptr) group->AddRef();
  PSERVICEGROUP old = registered_group_;
  registered_group_ = group;
  if (old != nullptr) old->Release();
}

void PortDMus::Notify(PSERVICEGROUP) {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL)
    kern::verifier_stop("port class: Notify above DISPATCH_LEVEL");
  ++notifications_;
  // Every call is counted, but a DPC already queued is not queued again, so several notifications
  // before it runs make one service pass.
  KeInsertQueueDpc(&notify_dpc_, nullptr, nullptr);
}

NTSTATUS PortDMus::GetTime(REFERENCE_TIME* time) {
  if (time == nullptr) return STATUS_INVALID_PARAMETER;
  *time = REFERENCE_TIME(KeQueryInterruptTime());
  return STATUS_SUCCESS;
}

// One service pass: every capture stream drains what the miniport holds. Pins leave the table
// before their stream goes and wait for this DPC, so the streams stay valid outside the lock.
void PortDMus::notify_dpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* port = static_cast<PortDMus*>(context);
  PMXF streams[kMaxPins];
  DMusUserPin* users[kMaxPins];
  ULONG count = 0;
  KeAcquireSpinLockAtDpcLevel(&port->lock_);
  for (Pin* pin : port->pins_) {
    if (pin == nullptr || !pin->capture || pin->stream == nullptr) continue;
    streams[count] = pin->stream;
    users[count++] = pin->user;
  }
  KeReleaseSpinLockFromDpcLevel(&port->lock_);
  for (ULONG i = 0; i < count; ++i) streams[i]->PutMessage(nullptr);
  // At the end of the pass, what the sinks hold fills the applications' pending reads.
  for (ULONG i = 0; i < count; ++i)
    if (users[i] != nullptr) user_deliver(*users[i]);
}

// user is set under the port lock because shut_down reads it under the same lock before failing
// the application's requests.
void PortDMus::attach_user(Pin& pin, DMusUserPin* user) {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  pin.user = user;
  KeReleaseSpinLock(&lock_, irql);
}

// ---- the pins' rundown -------------------------------------------------------------------------
// No lock of the port is held across a call into the miniport or a stream. Opens in flight are
// counted (shut_down waits for them before letting go of the miniport); each pin counts the calls
// into its stream in flight, and the one who takes the pin's stream down (its close or the port's
// shut-down, whichever comes first) marks it taken, so no call starts, and waits for those calls.

bool PortDMus::enter(Pin& pin) {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  // A call may start only while the stream is present and nobody has taken the pin; the first call
  // in flight clears calls_done and leave sets it when the count returns to zero, so 0 to 1 clears
  // and 1 to 0 sets.
  const bool open = !pin.taken && pin.stream != nullptr;
  if (open && pin.calls++ == 0) KeClearEvent(&pin.calls_done);
  KeReleaseSpinLock(&lock_, irql);
  return open;
}

void PortDMus::leave(Pin& pin) {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  if (--pin.calls == 0) KeSetEvent(&pin.calls_done, IO_NO_INCREMENT, FALSE);
  KeReleaseSpinLock(&lock_, irql);
}

bool PortDMus::take(Pin& pin) {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  // Only the first caller gets true; the flag is set either way, so enter refuses new calls from
  // then on.
  const bool mine = !pin.taken;
  pin.taken = true;
  // The winner counts as busy until busy_done, so shut_down's wait on idle_ covers a close still
  // releasing its stream.
  if (mine) ++busy_;
  KeReleaseSpinLock(&lock_, irql);
  return mine;
}

void PortDMus::busy_done() {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  // The last open or close to finish signals idle_.
  if (--busy_ == 0) KeSetEvent(&idle_, IO_NO_INCREMENT, FALSE);
  KeReleaseSpinLock(&lock_, irql);
}

Pin* PortDMus::open_pin(ULONG pin_id, NTSTATUS* status, const KSDATAFORMAT* caller_format) {
  require_passive("pin create");
  *status = STATUS_SUCCESS;
  PPCFILTER_DESCRIPTOR description = description_;
  // A first check without the lock; the port state is checked again under the lock before a slot
  // is claimed.
  if (shut_ || description == nullptr) {
    *status = STATUS_DEVICE_REMOVED;
    return nullptr;
  }
  if (pin_id >= description->PinCount) {
    *status = STATUS_INVALID_PARAMETER;
    return nullptr;
  }
  const PCPIN_DESCRIPTOR& descriptor = description->Pins[pin_id];
  const GUID* subformat = first_range_subformat(descriptor);
  // Pins that don't communicate, have no data range, or carry the MIDI bus subformat are bridge
  // pins and can't be opened.
  if (descriptor.KsPinDescriptor.Communication == KSPIN_COMMUNICATION_NONE ||
      subformat == nullptr || *subformat == KSDATAFORMAT_SUBTYPE_MIDI_BUS) {
    *status = STATUS_INVALID_DEVICE_REQUEST;  // a bridge pin has no stream
    return nullptr;
  }
  // A pin whose data flows out of the filter captures; the others render.
  const bool capture = descriptor.KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
  EventAllocator* allocator = EventAllocator::create();
  RecordingSink* sink = nullptr;
  Pin* pin = nullptr;
  if (allocator != nullptr && capture) {
    sink = pool_new<RecordingSink>(kPoolTag, allocator);
    // A capture sink that reports not ready is released and treated like a failed allocation.
    if (sink != nullptr && !sink->ready()) sink = (sink->Release(), nullptr);
  }
  // A pin is allocated only with an allocator and, for capture, a working sink, so a null pin
  // covers every allocation failure.
  if (allocator != nullptr && (sink != nullptr || !capture)) pin = pool_new<Pin>(kPoolTag);
  if (pin == nullptr) {
    if (sink != nullptr) sink->Release();
    if (allocator != nullptr) allocator->Release();
    *status = STATUS_INSUFFICIENT_RESOURCES;
    return nullptr;
  }
  // The pin starts zeroed, so its queue, counters, taken and closing flags, user and stream are
  // all empty.
  std::memset(static_cast<void*>(pin), 0, sizeof(Pin));
  pin->port = this;
  pin->id = pin_id;
  pin->capture = capture;
  pin->allocator = allocator;
  pin->sink = sink;
  pin->state = KSSTATE_STOP;
  KeInitializeSpinLock(&pin->lock);
  KeInitializeTimer(&pin->timer);
  KeInitializeDpc(&pin->dpc, sequencer_dpc, pin);
  // calls_done starts signalled because no call is in flight; closed stays unsignalled until
  // whoever takes the pin has closed its stream.
  KeInitializeEvent(&pin->calls_done, NotificationEvent, TRUE);
  KeInitializeEvent(&pin->closed, NotificationEvent, FALSE);

  // The instance and a slot are the pin's from here; the stream comes outside the lock.
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  ULONG slot = 0;
  while (slot < kMaxPins && pins_[slot] != nullptr) ++slot;
  // Under the lock, a shut-down or unbound port, a pin already at MaxFilterInstanceCount
  // instances, or a full table refuse the open, checked in that order.
  if (shut_ || miniport_ == nullptr)
    *status = STATUS_DEVICE_REMOVED;
  else if (instances_[pin_id] >= descriptor.MaxFilterInstanceCount)
    *status = STATUS_TOO_MANY_NODES;
  else if (slot == kMaxPins)
    *status = STATUS_INSUFFICIENT_RESOURCES;
  // The miniport pointer is copied under the lock; shut_down waits for idle_ before releasing it,
  // and this open stays busy until busy_done below.
  PMINIPORTDMUS miniport = miniport_;
  if (NT_SUCCESS(*status)) {
    pins_[slot] = pin;  // no stream yet: the service pass passes it by
    ++instances_[pin_id];
    if (busy_++ == 0) KeClearEvent(&idle_);
  }
  KeReleaseSpinLock(&lock_, irql);
  PMXF stream = nullptr;
  if (NT_SUCCESS(*status)) {
    KSDATAFORMAT format{};
    format.FormatSize = sizeof(format);
    format.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
    // Unless the caller supplies a format, the stream is asked for the pin's first data range
    // subformat.
    format.SubFormat = *subformat;
    format.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    PSERVICEGROUP group = nullptr;
    ULONGLONG prefetch = 0;
    *status = miniport->NewStream(
        &stream, nullptr, NonPagedPool, pin_id,
        capture ? DMUS_STREAM_MIDI_CAPTURE : DMUS_STREAM_MIDI_RENDER,
        caller_format != nullptr ? const_cast<PKSDATAFORMAT>(caller_format) : &format, &group,
        allocator, static_cast<IMasterClock*>(this), &prefetch);
    if (group != nullptr) group->Release();  // the port services through its registered group
    // A miniport that reports success without a stream is treated as a failure, and a capture
    // stream must accept the pin's sink.
    if (NT_SUCCESS(*status) && stream == nullptr) *status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(*status) && capture) *status = stream->ConnectOutput(sink);
    if (!NT_SUCCESS(*status) && stream != nullptr) stream = (stream->Release(), nullptr);
    KeAcquireSpinLock(&lock_, &irql);
    if (NT_SUCCESS(*status)) {
      pin->stream = stream;
    } else {
      // On failure the reserved slot and instance are given back; either way the busy count taken
      // with the slot ends here.
      pins_[slot] = nullptr;
      --instances_[pin_id];
    }
    KeReleaseSpinLock(&lock_, irql);
    busy_done();
  }
  if (!NT_SUCCESS(*status)) {
    if (sink != nullptr) sink->Release();
    // A refused stream must have returned every event it took from the pin's allocator before the
    // allocator is released.
    if (allocator->outstanding() != 0)
      kern::verifier_stop("port class: a refused stream kept %ld events",
                          long(allocator->outstanding()));
    allocator->Release();
    pool_delete(pin, kPoolTag);
    return nullptr;
  }
  // Each open pin holds a port reference, dropped at the end of close_pin.
  AddRef();
  return pin;
}

// Takes the pin's stream down once `take` gave it to the caller: out of the table, no call into
// it still running, sequencer stopped and drained, no DPC of the port still using it, then
// released; every event must be back in its pool.
void PortDMus::stream_close(Pin& pin) {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  // Leaving the table first keeps later notify passes from picking up this stream.
  for (Pin*& entry : pins_)
    if (entry == &pin) entry = nullptr;
  PMXF stream = std::exchange(pin.stream, nullptr);
  // The instance is given back only by the call that found the stream, so it is counted down once.
  if (stream != nullptr) --instances_[pin.id];
  KeReleaseSpinLock(&lock_, irql);
  if (stream == nullptr) return;
  // take already stops new calls; this waits for those that entered before it.
  KeWaitForSingleObject(&pin.calls_done, Executive, KernelMode, FALSE, nullptr);
  KeAcquireSpinLock(&pin.lock, &irql);
  // With closing set under the pin lock, queue_event refuses new events and sequencer_run does
  // nothing.
  pin.closing = true;
  PDMUS_KERNEL_EVENT queued = pin.queue_head;
  pin.queue_head = pin.queue_tail = nullptr;
  const KSSTATE state = pin.state;
  KeReleaseSpinLock(&pin.lock, irql);
  KeCancelTimer(&pin.timer);
  // Cancelling the timer and flushing queued DPCs keeps any sequencer or notify pass from still
  // holding the stream when it is stopped and released.
  KeFlushQueuedDpcs();
  // Events still queued and never sent are handed back to the allocator as one chain.
  pin.allocator->PutMessage(queued);
  // The stream is stopped only if the pin's recorded state isn't already STOP.
  if (state != KSSTATE_STOP) stream->SetState(KSSTATE_STOP);
  if (pin.capture) stream->DisconnectOutput(pin.sink);
  stream->Release();
  if (pin.allocator->outstanding() != 0)
    kern::verifier_stop("port class: %ld events not back in the pool when a stream went",
                        long(pin.allocator->outstanding()));
}

void PortDMus::close_pin(Pin* pin) {
  require_passive("pin close");
  if (pin == nullptr) return;
  // Whoever wins take closes the stream; if shut_down won, this waits for it to signal closed
  // before freeing the pin it may still be using.
  if (take(*pin)) {
    stream_close(*pin);
    KeSetEvent(&pin->closed, IO_NO_INCREMENT, FALSE);
    busy_done();
  } else {
    KeWaitForSingleObject(&pin->closed, Executive, KernelMode, FALSE, nullptr);  // shut-down's
  }
  // The sink and allocator are released and the pin freed only here, after its stream is gone.
  if (pin->sink != nullptr) pin->sink->Release();
  pin->allocator->Release();
  pool_delete(pin, kPoolTag);
  // Drops the port reference from open_pin; if it was the last, Release runs shut_down and frees
  // the port.
  Release();
}

void PortDMus::shut_down() {
  require_passive("subdevice release");
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  // Once shut_ is set, open_pin refuses at both of its checks, so no new open can start after the
  // wait below.
  shut_ = true;
  Pin* open[kMaxPins];
  ULONG count = 0;
  KeReleaseSpinLock(&lock_, irql);
  // Opens and closes in flight finish first: no open starts any more, and each pin is then in
  // the table with its stream, or gone.
  KeWaitForSingleObject(&idle_, Executive, KernelMode, FALSE, nullptr);
  KeAcquireSpinLock(&lock_, &irql);
  // Pins in the table now all have their streams, since opens in flight either placed their stream
  // or freed their slot.
  for (Pin* pin : pins_)
    if (pin != nullptr) open[count++] = pin;
  KeReleaseSpinLock(&lock_, irql);
  for (ULONG i = 0; i < count; ++i) {
    Pin& pin = *open[i];
    if (!take(pin)) continue;  // its close has it
    stream_close(pin);
    // An application's requests fail now rather than wait for a stream that is gone; its pin
    // stays until its close, which waits for `closed`.
    KeAcquireSpinLock(&lock_, &irql);
    DMusUserPin* user = pin.user;
    KeReleaseSpinLock(&lock_, irql);
    // The user pointer is read under the port lock, matching attach_user.
    if (user != nullptr) user_fail_all(*user, STATUS_DEVICE_REMOVED);
    KeSetEvent(&pin.closed, IO_NO_INCREMENT, FALSE);
    busy_done();
  }
  // Closes by others still releasing their streams finish before the miniport goes.
  KeWaitForSingleObject(&idle_, Executive, KernelMode, FALSE, nullptr);
  KeAcquireSpinLock(&lock_, &irql);
  // Everything the port holds is detached under the lock and released outside it.
  PMINIPORTDMUS miniport = std::exchange(miniport_, nullptr);
  PSERVICEGROUP group = std::exchange(miniport_group_, nullptr);
  PSERVICEGROUP registered = std::exchange(registered_group_, nullptr);
  PDEVICE_OBJECT device = std::exchange(device_, nullptr);
  KeReleaseSpinLock(&lock_, irql);
  if (device != nullptr) port_unbind(device, this);
  // Flushing queued DPCs keeps a notify pass still in flight from running while the groups and
  // miniport are released.
  KeFlushQueuedDpcs();
  if (registered != nullptr) registered->Release();
  if (group != nullptr) group->Release();
  if (miniport != nullptr) miniport->Release();
}

NTSTATUS PortDMus::set_state(Pin& pin, KSSTATE state) {
  require_passive("pin state");
  if (!enter(pin)) return STATUS_DEVICE_REMOVED;
  const NTSTATUS status = pin.stream->SetState(state);
  if (NT_SUCCESS(status)) {
    KIRQL irql;
    KeAcquireSpinLock(&pin.lock, &irql);
    // Entering RUN from another state restarts the clock: base becomes now, so queued deltas count
    // from the start, and a non-empty queue is scheduled at once; a pin already running keeps its
    // base.
    const bool starts = state == KSSTATE_RUN && pin.state != KSSTATE_RUN;
    pin.state = state;
    if (starts) pin.base = REFERENCE_TIME(KeQueryInterruptTime());
    const bool due = starts && pin.queue_head != nullptr;
    KeReleaseSpinLock(&pin.lock, irql);
    if (due) KeInsertQueueDpc(&pin.dpc, nullptr, nullptr);
  }
  leave(pin);
  return status;
}

KSSTATE PortDMus::state_of(Pin& pin) {
  KIRQL irql;
  KeAcquireSpinLock(&pin.lock, &irql);
  const KSSTATE state = pin.state;
  KeReleaseSpinLock(&pin.lock, irql);
  return state;
}

PDMUS_KERNEL_EVENT PortDMus::make_event(Pin& pin, const UCHAR* bytes, ULONG count) {
  // cbEvent is a USHORT, so payloads above 0xFFFF bytes are refused.
  if (count > 0xFFFF) return nullptr;
  PDMUS_KERNEL_EVENT event = nullptr;
  if (!NT_SUCCESS(pin.allocator->GetMessage(&event))) return nullptr;
  event->cbEvent = USHORT(count);
  event->usChannelGroup = 1;
  if (count <= DMUS_KERNEL_EVENT_INLINE) {
    if (count != 0) std::memcpy(event->uData.abData, bytes, count);
  } else {
    event->uData.pbData = pin.allocator->GetBuffer(count);
    if (event->uData.pbData == nullptr) {
      event->cbEvent = 0;
      pin.allocator->PutMessage(event);
      return nullptr;
    }
    std::memcpy(event->uData.pbData, bytes, count);
  }
  return event;
}

NTSTATUS PortDMus::queue_event(Pin& pin, PDMUS_KERNEL_EVENT event, REFERENCE_TIME delta) {
  // The time holds the delta from the previous event until sequencer_run turns it into an absolute
  // time.
  event->ullPresTime100ns = delta;
  KIRQL irql;
  KeAcquireSpinLock(&pin.lock, &irql);
  if (pin.closing || pin.stream == nullptr) {
    KeReleaseSpinLock(&pin.lock, irql);
    pin.allocator->PutMessage(event);
    return STATUS_DEVICE_REMOVED;
  }
  const bool was_empty = pin.queue_head == nullptr;
  if (was_empty) {
    pin.queue_head = event;
    // An idle sequencer counts the delta from now, not from the last event long ago.
    const REFERENCE_TIME now = REFERENCE_TIME(KeQueryInterruptTime());
    // Example: base 1000, now 5000 and delta 200 make the event due at 5200, not 1200.
    if (pin.base < now) pin.base = now;
  } else {
    // An event behind others is due its delta after the event before it.
    pin.queue_tail->pNextEvt = event;
  }
  pin.queue_tail = event;
  // The DPC is queued only when the queue was empty and the pin runs; otherwise a pending timer or
  // set_state's start schedules it.
  const bool run = was_empty && pin.state == KSSTATE_RUN;
  KeReleaseSpinLock(&pin.lock, irql);
  if (run) KeInsertQueueDpc(&pin.dpc, nullptr, nullptr);
  return STATUS_SUCCESS;
}

NTSTATUS PortDMus::write(Pin& pin, const UCHAR* bytes, ULONG count, REFERENCE_TIME delta) {
  require_passive("pin write");
  // Only render pins take writes, and deltas must not be negative.
  if (pin.capture) return STATUS_INVALID_DEVICE_REQUEST;
  if (count > 0xFFFF || delta < 0) return STATUS_INVALID_PARAMETER;
  PDMUS_KERNEL_EVENT event = make_event(pin, bytes, count);
  if (event == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  return queue_event(pin, event, delta);
}

void PortDMus::sequencer_dpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* pin = static_cast<Pin*>(context);
  pin->port->sequencer_run(*pin);
}

// Hands every due event on in one chain (outside the lock) and sets the timer for the next.
void PortDMus::sequencer_run(Pin& pin) {
  PDMUS_KERNEL_EVENT chain = nullptr;
  PDMUS_KERNEL_EVENT* tail = &chain;
  KeAcquireSpinLockAtDpcLevel(&pin.lock);
  // A closing or non-running pin sends nothing and sets no timer; set_state reschedules when it
  // starts running.
  if (pin.closing || pin.state != KSSTATE_RUN) {
    KeReleaseSpinLockFromDpcLevel(&pin.lock);
    return;
  }
  const REFERENCE_TIME now = REFERENCE_TIME(KeQueryInterruptTime());
  // Example: base 1000, now 1200 and deltas 100, 50 and 400 send the first two, due 1100 and 1150,
  // leave base at 1150, and stop at the third, due 1550.
  while (pin.queue_head != nullptr && pin.base + pin.queue_head->ullPresTime100ns <= now) {
    PDMUS_KERNEL_EVENT event = pin.queue_head;
    pin.queue_head = event->pNextEvt;
    // base advances to each sent event's due time, and the event's time becomes that absolute
    // time.
    pin.base += event->ullPresTime100ns;
    event->ullPresTime100ns = pin.base;
    event->pNextEvt = nullptr;
    *tail = event;
    tail = &event->pNextEvt;
  }
  if (pin.queue_head == nullptr) {
    pin.queue_tail = nullptr;
  } else {
    LARGE_INTEGER due;
    // A negative due time is relative: in the example, -(1150 + 400 - 1200) sets the timer 350
    // units from now.
    due.QuadPart = -(pin.base + pin.queue_head->ullPresTime100ns - now);
    KeSetTimer(&pin.timer, due, &pin.dpc);
  }
  PMXF stream = pin.stream;
  KeReleaseSpinLockFromDpcLevel(&pin.lock);
  // The stream was read under the pin lock; stream_close sets closing and flushes DPCs before
  // releasing it, so it is still valid here.
  if (chain != nullptr) stream->PutMessage(chain);
}

NTSTATUS PortDMus::put_raw(Pin& pin, PDMUS_KERNEL_EVENT chain) {
  if (!enter(pin)) return STATUS_DEVICE_REMOVED;
  KIRQL irql;
  // The stream's PutMessage runs at DISPATCH_LEVEL, as it does from the sequencer DPC.
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  const NTSTATUS status = pin.stream->PutMessage(chain);
  KeLowerIrql(irql);
  leave(pin);
  return status;
}

PMXF PortDMus::stream_of(Pin& pin) {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  // No call is entered here, so the returned stream is not held against a close; it is null once
  // the pin is taken.
  PMXF stream = pin.taken ? nullptr : pin.stream;
  KeReleaseSpinLock(&lock_, irql);
  return stream;
}

PMXF PortDMus::stream_enter(Pin& pin) {
  // A non-null stream must be paired with stream_leave, or the pin's close waits on calls_done
  // forever.
  return enter(pin) ? pin.stream : nullptr;
}

void PortDMus::stream_leave(Pin& pin) {
  leave(pin);
}

}  // namespace ks::pcl
