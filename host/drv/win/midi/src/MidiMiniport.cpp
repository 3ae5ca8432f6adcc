// The MIDI miniport (see MidiMiniport.h).
#include "MidiMiniport.h"

#include <new>

#include "class_common/bus_request.h"
#include "MidiStream.h"

namespace orvane::midi {

using class_common::BusAnswer;
using class_common::bus_request;

namespace {

// The bus driver's answers that mean the callback is gone already: its node was removed.
bool withdrawn_anyway(NTSTATUS status) {
  return status == STATUS_DELETE_PENDING || status == STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace

// Stores its own copy of the binding and takes ownership of the reference string, which the
// destructor frees. The mutex guards the stream counts and input registration; the spin lock
// guards capture_streams_ against midi_input.
MidiMiniport::MidiMiniport(const MidiPortBinding& binding, WCHAR* reference)
    : binding_(binding), reference_(reference) {
  KeInitializeMutex(&streams_mutex_, 0);
  KeInitializeSpinLock(&capture_lock_);
}

MidiMiniport::~MidiMiniport() {
  if (service_group_ != nullptr) service_group_->Release();
  if (port_ != nullptr) port_->Release();
  if (reference_ != nullptr) ExFreePoolWithTag(reference_, kPoolTag);
}

// IUnknown and IMiniport resolve to the IMiniportDMus base, so every identity query gives the same
// pointer; each success adds a reference.
NTSTATUS MidiMiniport::QueryInterface(REFGUID iid, PVOID* object) {
  if (iid == IID_IUnknown || iid == IID_IMiniport || iid == IID_IMiniportDMus) {
    *object = static_cast<IMiniportDMus*>(this);
  } else if (iid == IID_IMusicTechnology) {
    *object = static_cast<IMusicTechnology*>(this);
  } else if (iid == IID_IPowerNotify) {
    *object = static_cast<IPowerNotify*>(this);
  } else {
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  AddRef();
  return STATUS_SUCCESS;
}

// Destroys and frees the object in place when the count reaches zero; after a 0 return the caller
// must not use `this`.
ULONG MidiMiniport::Release() {
  const LONG left = --references_;
  if (left == 0) {
    this->~MidiMiniport();
    ExFreePoolWithTag(this, kPoolTag);
  }
  return ULONG(left);
}

NTSTATUS MidiMiniport::GetDescription(PPCFILTER_DESCRIPTOR* description) {
  if (description == nullptr) return STATUS_INVALID_PARAMETER;
  *description = binding_.output ? render_filter() : capture_filter();
  return STATUS_SUCCESS;
}

// Accepted only before Init, because Init publishes the technology into the shared ranges.
NTSTATUS MidiMiniport::SetTechnology(const GUID* technology) {
  if (initialised_) return STATUS_UNSUCCESSFUL;
  if (technology == nullptr) return STATUS_INVALID_PARAMETER;
  technology_ = *technology;
  return STATUS_SUCCESS;
}

// Creates the service group, sets the technology to KSMUSIC_TECHNOLOGY_PORT if none was given, and
// keeps one reference each to the port and the group. The extra AddRef is the reference handed
// back through `service_group`.
NTSTATUS MidiMiniport::Init(PUNKNOWN, PRESOURCELIST, PPORTDMUS port,
                            PSERVICEGROUP* service_group) {
  if (port == nullptr || service_group == nullptr) return STATUS_INVALID_PARAMETER;
  *service_group = nullptr;
  render_count_ = 0;
  capture_count_ = 0;
  PSERVICEGROUP group = nullptr;
  const NTSTATUS status = PcNewServiceGroup(&group, nullptr);
  if (!NT_SUCCESS(status)) return status;
  if (technology_ == GUID_NULL) technology_ = KSMUSIC_TECHNOLOGY_PORT;
  ranges_set_technology(technology_);
  port->AddRef();
  port_ = port;
  service_group_ = group;
  group->AddRef();
  *service_group = group;
  port->RegisterServiceGroup(group);
  initialised_ = true;
  return STATUS_SUCCESS;
}

// Registers midi_input with this miniport as context for the binding's port and section entry,
// then switches the port on through the bus driver's callback, so bytes can only arrive once the
// callback is in place.
NTSTATUS MidiMiniport::input_register() {
  MIDI_INPUT input{binding_.entry.port, binding_.entry.section_entry, &MidiMiniport::midi_input,
                   this};
  const BusAnswer answer =
      bus_request(binding_.lower, kova::kIoctlMidiInputSet, &input, sizeof(input), sizeof(input));
  if (!NT_SUCCESS(answer.status)) return answer.status;
  input_registered_ = true;
  if (binding_.port_enable != nullptr)
    binding_.port_enable(binding_.bus_context, binding_.device_slot, binding_.entry.section_entry,
                         binding_.entry.port, TRUE);
  return STATUS_SUCCESS;
}

// The port goes off first, then the context is withdrawn; the bus driver answers either only
// once no call into this miniport is under way. A packet shortage is waited out: the miniport
// must not go while the bus driver could still call it.
void MidiMiniport::input_withdraw() {
  if (!input_registered_) return;
  if (binding_.port_enable != nullptr)
    binding_.port_enable(binding_.bus_context, binding_.device_slot, binding_.entry.section_entry,
                         binding_.entry.port, FALSE);
  MIDI_INPUT input{binding_.entry.port, binding_.entry.section_entry, nullptr, nullptr};
  for (;;) {
    const BusAnswer answer = bus_request(binding_.lower, kova::kIoctlMidiInputSet, &input,
                                         sizeof(input), sizeof(input));
    if (NT_SUCCESS(answer.status) || withdrawn_anyway(answer.status)) break;
    if (answer.status != STATUS_INSUFFICIENT_RESOURCES) {
      DbgPrint("OrvaneFirewireMidi: input withdrawal failed: %08x\n", unsigned(answer.status));
      break;
    }
    LARGE_INTEGER delay;
    // Relative wait of 1 ms (negative, in 100 ns units) before retrying after a packet shortage.
    delay.QuadPart = -10'000;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
  }
  // Cleared on every way out of the loop, including a logged failure.
  input_registered_ = false;
}

// Serialised with stream_gone by streams_mutex_. Only MIDI capture below kMaxCaptureStreams or
// MIDI render below kMaxRenderStreams is accepted. The first stream of either kind registers
// input; if that stream's memory then cannot be had and no stream exists, the registration is
// withdrawn again.
NTSTATUS MidiMiniport::NewStream(PMXF* stream, PUNKNOWN, POOL_TYPE pool, ULONG,
                                 DMUS_STREAM_TYPE type, PKSDATAFORMAT,
                                 PSERVICEGROUP* service_group, PALLOCATORMXF allocator,
                                 PMASTERCLOCK clock, ULONGLONG* schedule_prefetch) {
  if (stream == nullptr) return STATUS_INVALID_PARAMETER;
  *stream = nullptr;
  if (schedule_prefetch != nullptr) *schedule_prefetch = 0;
  if (service_group != nullptr) *service_group = nullptr;
  KeWaitForSingleObject(&streams_mutex_, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = STATUS_SUCCESS;
  const bool capture = type == DMUS_STREAM_MIDI_CAPTURE;
  // Refusals come before the registration, so a refused request never touches the bus driver.
  if (!(capture && capture_count_ < kMaxCaptureStreams) &&
      !(type == DMUS_STREAM_MIDI_RENDER && render_count_ < kMaxRenderStreams)) {
    status = STATUS_INVALID_DEVICE_REQUEST;
  } else if (allocator == nullptr) {
    status = STATUS_INVALID_PARAMETER;
  } else if (render_count_ == 0 && capture_count_ == 0) {
    status = input_register();
  }
  MidiStream* created = nullptr;
  if (NT_SUCCESS(status)) {
    void* memory = ExAllocatePoolWithTag(pool, sizeof(MidiStream), kPoolTag);
    if (memory == nullptr) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      if (render_count_ == 0 && capture_count_ == 0) input_withdraw();
    } else {
      created = new (memory) MidiStream(this, capture, allocator, clock);
    }
  }
  // Counts change only for a created stream. A capture stream takes the first empty slot under the
  // spin lock and, when asked, a new reference to the shared service group; render streams get no
  // group.
  if (created != nullptr) {
    if (capture) {
      ++capture_count_;
      KIRQL irql;
      KeAcquireSpinLock(&capture_lock_, &irql);
      for (MidiStream*& entry : capture_streams_) {
        if (entry != nullptr) continue;
        entry = created;
        break;
      }
      KeReleaseSpinLock(&capture_lock_, irql);
      if (service_group != nullptr) {
        service_group_->AddRef();
        *service_group = service_group_;
      }
    } else {
      ++render_count_;
    }
    *stream = created;
  }
  KeReleaseMutex(&streams_mutex_, FALSE);
  return status;
}

// Counterpart of NewStream, called with the stream and its kind. It clears the stream's capture
// slot under the spin lock so midi_input stops reaching it, lowers the count without going below
// zero, and withdraws input once no stream of either kind remains.
void MidiMiniport::stream_gone(MidiStream* stream, bool capture) {
  KeWaitForSingleObject(&streams_mutex_, Executive, KernelMode, FALSE, nullptr);
  if (capture) {
    KIRQL irql;
    KeAcquireSpinLock(&capture_lock_, &irql);
    for (MidiStream*& entry : capture_streams_)
      if (entry == stream) entry = nullptr;
    KeReleaseSpinLock(&capture_lock_, irql);
    if (capture_count_ > 0) --capture_count_;
  } else if (render_count_ > 0) {
    --render_count_;
  }
  if (render_count_ == 0 && capture_count_ == 0) input_withdraw();
  KeReleaseMutex(&streams_mutex_, FALSE);
}

// Called by the bus driver for each received byte. The time halves join into one tick count: hi 1
// and lo 5 give 0x100000005. Each running capture stream gets its own copy of the byte; the port
// is notified once, after the lock is dropped, and only if some stream took the byte.
void KOVA_CLASS_CALL MidiMiniport::midi_input(PVOID context, ULONG byte, ULONG time_lo,
                                              ULONG time_hi) {
  auto* miniport = static_cast<MidiMiniport*>(context);
  if (miniport == nullptr) return;
  const ULONGLONG ticks = ULONGLONG(time_hi) << 32 | time_lo;
  bool taken = false;
  KIRQL irql;
  KeAcquireSpinLock(&miniport->capture_lock_, &irql);
  for (MidiStream* stream : miniport->capture_streams_) {
    if (stream == nullptr || !stream->running()) continue;
    stream->ring_put(UCHAR(byte), ticks);
    taken = true;
  }
  KeReleaseSpinLock(&miniport->capture_lock_, irql);
  if (taken && miniport->port_ != nullptr) miniport->port_->Notify(miniport->service_group_);
}

// Placement-constructs the miniport in `pool` and hands out its IMiniportDMus interface; the
// reference string passes to the miniport only on success.
NTSTATUS create_midi_miniport(PUNKNOWN* miniport, PUNKNOWN, POOL_TYPE pool,
                              const MidiPortBinding& binding, WCHAR* reference) {
  if (miniport == nullptr) return STATUS_INVALID_PARAMETER;
  *miniport = nullptr;
  void* memory = ExAllocatePoolWithTag(pool, sizeof(MidiMiniport), kPoolTag);
  if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *miniport = static_cast<IMiniportDMus*>(new (memory) MidiMiniport(binding, reference));
  return STATUS_SUCCESS;
}

}  // namespace orvane::midi
