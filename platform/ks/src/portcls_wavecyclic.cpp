// The wave-cyclic port (see portcls_wavecyclic.h).
#include "portcls_wavecyclic.h"

#include <cstring>
#include <utility>

namespace ks::pcl {

namespace {

// GUID_NULL on either side acts as a wildcard that fits anything.
bool format_guid_fits(const GUID& wanted, const GUID& offered) {
  return wanted == GUID_NULL || offered == GUID_NULL || wanted == offered;
}

// A wave range accepts a DirectSound format too: the same wave format behind a buffer description.
bool specifier_fits(const GUID& range, const GUID& format) {
  if (format_guid_fits(range, format)) return true;
  // The allowance only goes one way: a DirectSound range does not accept a WAVEFORMATEX format.
  return range == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX && format == KSDATAFORMAT_SPECIFIER_DSOUND;
}

const KSDATARANGE_AUDIO* audio_range(const KSDATARANGE* range) {
  // A range is read as an audio range only when its own FormatSize claims to be that large;
  // otherwise the result is null.
  return range->FormatSize >= sizeof(KSDATARANGE_AUDIO) ? reinterpret_cast<const KSDATARANGE_AUDIO*>(range)
                                                        : nullptr;
}

// The port's own answer for a PCM range: the highest the pin offers within the caller's range.
NTSTATUS pcm_intersection(const KSDATARANGE& caller, ULONG caller_bytes, const KSDATARANGE& mine,
                          ULONG output_size, PVOID result, ULONG* result_size) {
  const KSDATARANGE_AUDIO* offered = audio_range(&mine);
  // The port answers only for its own PCM ranges with a WAVEFORMATEX specifier. Anything else
  // gives STATUS_NO_MATCH, so intersect moves on to the pin's next range.
  if (offered == nullptr || !(mine.SubFormat == KSDATAFORMAT_SUBTYPE_PCM) ||
      !(mine.Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))
    return STATUS_NO_MATCH;
  // The caller's subformat may be a wildcard. Its specifier must be GUID_NULL or an exact match,
  // so a DSOUND specifier gets no answer here.
  if (!format_guid_fits(caller.SubFormat, mine.SubFormat) ||
      !(caller.Specifier == GUID_NULL || caller.Specifier == mine.Specifier))
    return STATUS_NO_MATCH;
  // The search starts from the pin's maxima, which is where the highest format comes from.
  ULONG channels = offered->MaximumChannels;
  ULONG bits = offered->MaximumBitsPerSample;
  ULONG rate = offered->MaximumSampleFrequency;
  // Both the bytes actually passed and the declared FormatSize must cover an audio range before
  // the caller's limits are read. Otherwise the pin's maxima stand unchanged.
  if (caller_bytes >= sizeof(KSDATARANGE_AUDIO) && caller.FormatSize >= sizeof(KSDATARANGE_AUDIO)) {
    const auto& wanted = *reinterpret_cast<const KSDATARANGE_AUDIO*>(&caller);
    // Each value is clipped to the lower of the two maxima. For a pin offering 2 channels, 16 bits
    // and 48000 Hz against a caller allowing 6, 24 and 44100, the result is 2, 16 and 44100.
    if (wanted.MaximumChannels < channels) channels = wanted.MaximumChannels;
    if (wanted.MaximumBitsPerSample < bits) bits = wanted.MaximumBitsPerSample;
    if (wanted.MaximumSampleFrequency < rate) rate = wanted.MaximumSampleFrequency;
    if (bits < offered->MinimumBitsPerSample || bits < wanted.MinimumBitsPerSample ||
        rate < offered->MinimumSampleFrequency || rate < wanted.MinimumSampleFrequency ||
        channels == 0)
      return STATUS_NO_MATCH;
  }
  // Bits must be a whole number of bytes so that nBlockAlign is exact, and channels must fit the
  // USHORT field.
  if (channels == 0 || bits == 0 || bits % 8 != 0 || rate == 0 || channels > 0xFFFF)
    return STATUS_NO_MATCH;
  *result_size = sizeof(KSDATAFORMAT_WAVEFORMATEX);
  // An output size of zero is treated as a size query.
  if (output_size == 0) return STATUS_BUFFER_OVERFLOW;
  if (output_size < sizeof(KSDATAFORMAT_WAVEFORMATEX)) return STATUS_BUFFER_TOO_SMALL;
  KSDATAFORMAT_WAVEFORMATEX format{};
  // The pin's range header supplies the major format, subformat and specifier. Its size, flags and
  // reserved fields are then overwritten.
  format.DataFormat = mine;
  format.DataFormat.FormatSize = sizeof(format);
  format.DataFormat.Flags = 0;
  format.DataFormat.Reserved = 0;
  WAVEFORMATEX& wave = format.WaveFormatEx;
  wave.wFormatTag = WAVE_FORMAT_PCM;
  wave.nChannels = USHORT(channels);
  wave.nSamplesPerSec = rate;
  wave.wBitsPerSample = USHORT(bits);
  // For 2 channels at 16 bits this gives 4 bytes per frame. At 44100 Hz that is 176400 bytes per
  // second.
  wave.nBlockAlign = USHORT(channels * bits / 8);
  wave.nAvgBytesPerSec = rate * wave.nBlockAlign;
  format.DataFormat.SampleSize = wave.nBlockAlign;
  std::memcpy(result, &format, sizeof(format));
  return STATUS_SUCCESS;
}

// The block alignment of a wave format, or 1.
ULONG frame_bytes_of(const KSDATAFORMAT& format, ULONG format_bytes) {
  ULONG offset = 0;
  if (format.Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) offset = sizeof(KSDATAFORMAT);
  if (format.Specifier == KSDATAFORMAT_SPECIFIER_DSOUND)
    offset = sizeof(KSDATAFORMAT) + offsetof(KSDSOUND_BUFFERDESC, WaveFormatEx);
  // Unknown specifiers, and formats too short to hold the WAVEFORMATEX at that offset, fall back
  // to one-byte frames.
  if (offset == 0 || uint64_t(offset) + sizeof(WAVEFORMATEX) > format_bytes) return 1;
  WAVEFORMATEX wave;
  std::memcpy(&wave, reinterpret_cast<const UCHAR*>(&format) + offset, sizeof(wave));
  // A zero block alignment becomes 1 because service divides by frame_bytes when it computes its
  // copy limit.
  return wave.nBlockAlign == 0 ? 1 : wave.nBlockAlign;
}

}  // namespace

// The pin answers only for the service sink and returns itself without taking a reference.
NTSTATUS WavePin::QueryInterface(REFGUID iid, PVOID* object) {
  if (iid == IID_IUnknown || iid == IID_IServiceSink) {
    *object = static_cast<IServiceSink*>(this);
    return STATUS_SUCCESS;
  }
  *object = nullptr;
  return STATUS_INVALID_PARAMETER;
}

// A service group that holds this pin calls here, and that leads into one service pass for the
// pin.
void WavePin::RequestService() {
  port->service(*this);
}

PortWaveCyclic::PortWaveCyclic() {
  KeInitializeSpinLock(&lock_);
  KeInitializeMutex(&pin_mutex_, 0);
  KeInitializeDpc(&notify_dpc_, notify_dpc, this);
}

// A port that is still bound is unbound. One freed while still holding a miniport is reported as a
// verifier stop.
PortWaveCyclic::~PortWaveCyclic() {
  if (device_ != nullptr) port_unbind(device_, this);
  if (miniport_ != nullptr)
    kern::verifier_stop("port class: a wave-cyclic port freed with its miniport");
}

// Both successful answers add a reference. The PortControl view is what port_control uses to
// recognise the port class.
NTSTATUS PortWaveCyclic::QueryInterface(REFGUID iid, PVOID* object) {
  if (iid == IID_IUnknown || iid == IID_IPort || iid == IID_IPortWaveCyclic) {
    *object = static_cast<IPortWaveCyclic*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  if (iid == kIidPortControl) {
    *object = static_cast<PortControl*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  *object = nullptr;
  return STATUS_INVALID_PARAMETER;
}

ULONG PortWaveCyclic::Release() {
  const LONG left = --references_;
  if (left == 0) {
    // The last Release must come at PASSIVE_LEVEL because shut_down waits on the pin mutex and
    // flushes DPCs.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
      kern::verifier_stop("port class: last wave-cyclic port reference dropped above PASSIVE_LEVEL");
    shut_down();
    pool_delete(this, kPoolTag);
  }
  return ULONG(left);
}

NTSTATUS PortWaveCyclic::Init(PDEVICE_OBJECT device, PIRP, PUNKNOWN miniport, PUNKNOWN adapter,
                              PRESOURCELIST resources) {
  require_passive("IPort::Init");
  if (device == nullptr || miniport == nullptr) return STATUS_INVALID_PARAMETER;
  // A port can be initialised only once.
  if (miniport_ != nullptr) return STATUS_UNSUCCESSFUL;
  PVOID queried = nullptr;
  // The reference from QueryInterface is released on any later failure. On success it is kept in
  // miniport_ and released in shut_down.
  NTSTATUS status = miniport->QueryInterface(IID_IMiniportWaveCyclic, &queried);
  if (!NT_SUCCESS(status)) return status;
  auto* wave = static_cast<PMINIPORTWAVECYCLIC>(queried);
  status = wave->Init(adapter, resources, this);
  PPCFILTER_DESCRIPTOR description = nullptr;
  if (NT_SUCCESS(status)) status = wave->GetDescription(&description);
  if (NT_SUCCESS(status) && description == nullptr) status = STATUS_INVALID_DEVICE_REQUEST;
  // A description with more pins than kMaxPins is refused, because instances_ is indexed by pin id
  // and the pin table holds kMaxPins entries.
  if (NT_SUCCESS(status) && description->PinCount > kMaxPins) status = STATUS_TOO_MANY_NODES;
  if (NT_SUCCESS(status) && !port_bind(device, this)) status = STATUS_INSUFFICIENT_RESOURCES;
  if (!NT_SUCCESS(status)) {
    wave->Release();
    return status;
  }
  miniport_ = wave;
  description_ = description;
  device_ = device;
  return STATUS_SUCCESS;
}

ULONG PortWaveCyclic::instances(ULONG pin_id) {
  // Ids outside the table count as zero instances.
  if (pin_id >= kMaxPins) return 0;
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  const ULONG count = instances_[pin_id];
  KeReleaseSpinLock(&lock_, irql);
  return count;
}

void PortWaveCyclic::Notify(PSERVICEGROUP) {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL)
    kern::verifier_stop("port class: Notify above DISPATCH_LEVEL");
  // Every call is counted. KeInsertQueueDpc does nothing when the DPC is already queued, so
  // several Notify calls before it runs give one service pass.
  ++notifications_;
  KeInsertQueueDpc(&notify_dpc_, nullptr, nullptr);
}

// One service pass through the groups of the open pins. Pins leave the table and their group
// before their stream goes and wait for this DPC, so the groups stay valid outside the lock.
void PortWaveCyclic::notify_dpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* port = static_cast<PortWaveCyclic*>(context);
  // Groups are collected without duplicates, so a group shared by several pins is asked for
  // service once. Pins A and B in group G and pin C in group H give G and H.
  PSERVICEGROUP groups[kMaxPins];
  ULONG count = 0;
  KeAcquireSpinLockAtDpcLevel(&port->lock_);
  for (WavePin* pin : port->pins_) {
    if (pin == nullptr || pin->group == nullptr) continue;
    bool seen = false;
    for (ULONG i = 0; i < count; ++i) seen = seen || groups[i] == pin->group;
    if (!seen) groups[count++] = pin->group;
  }
  KeReleaseSpinLockFromDpcLevel(&port->lock_);
  // RequestService is called outside the port lock because it leads into service, which takes each
  // pin's lock.
  for (ULONG i = 0; i < count; ++i) groups[i]->RequestService();
}

void PortWaveCyclic::pin_service_dpc(PKDPC, PVOID context, PVOID, PVOID) {
  // This is the per-pin DPC that set_state and write queue so data moves without waiting for a
  // Notify.
  auto* pin = static_cast<WavePin*>(context);
  pin->port->service(*pin);
}

void PortWaveCyclic::service(WavePin& pin) {
  KIRQL irql;
  KeAcquireSpinLock(&pin.lock, &irql);
  // A pin that is closing, not running or has no stream is skipped.
  if (pin.closing || pin.state != KSSTATE_RUN || pin.stream == nullptr) {
    KeReleaseSpinLock(&pin.lock, irql);
    return;
  }
  auto* buffer = static_cast<UCHAR*>(pin.dma->SystemAddress());
  const ULONG size = pin.dma->BufferSize();
  // The buffer must be larger than one frame; otherwise the copy limit below would be zero.
  if (buffer == nullptr || size <= pin.frame_bytes) {
    KeReleaseSpinLock(&pin.lock, irql);
    return;
  }
  if (pin.write_offset >= size) pin.write_offset = 0;  // the buffer shrank
  ULONG position = 0;
  pin.stream->GetPosition(&position);
  // A position outside the buffer is treated as no movement since the last pass.
  if (position >= size) position = pin.last_position;  // a miniport's answer is not trusted
  // This is the forward distance around the ring. With size 1000, last position 900 and new
  // position 100, the advance is (100 + 1000 - 900) % 1000 = 200.
  ULONG advance = (position + size - pin.last_position % size) % size;
  pin.last_position = position;
  // The advance is clipped to the bytes actually copied, so played never counts data that was
  // never in the buffer.
  if (advance > pin.in_flight) advance = pin.in_flight;
  pin.in_flight -= advance;
  pin.played += advance;

  // Writes played out complete in order.
  const ULONG done_before = pin.done_count;
  // The advance is spread over queued writes in order. A write completes only once played reaches
  // its full size, which requires all of its bytes to have been copied.
  while (pin.write_count != 0) {
    WaveWrite& write = pin.writes[pin.write_head];
    const ULONG take = write.copied - write.played < advance ? write.copied - write.played : advance;
    write.played += take;
    advance -= take;
    if (write.played != write.bytes) break;
    // Each write accepted by write keeps write_count plus done_count within kMaxWrites, so moving
    // the head write into done normally finds room.
    if (pin.done_count < kMaxWrites) {
      pin.done[(pin.done_head + pin.done_count) % kMaxWrites] = {write.id, write.bytes,
                                                                 STATUS_SUCCESS};
      ++pin.done_count;
    }
    // The copy is freed at PASSIVE level by take_done or close: keep it in the record.
    pin.write_head = (pin.write_head + 1) % kMaxWrites;
    --pin.write_count;
    write.bytes = write.copied = write.played = 0;
  }

  // Waiting data goes into the buffer, never more than a buffer (less a frame) ahead of play.
  const ULONG limit = (size - pin.frame_bytes) / pin.frame_bytes * pin.frame_bytes;
  bool copied = false;
  // Copying resumes inside a partly copied write and then carries on into the following writes,
  // all in queue order.
  for (ULONG i = 0; i < pin.write_count && pin.in_flight < limit; ++i) {
    WaveWrite& write = pin.writes[(pin.write_head + i) % kMaxWrites];
    while (write.copied < write.bytes && pin.in_flight < limit) {
      ULONG chunk = write.bytes - write.copied;
      if (chunk > limit - pin.in_flight) chunk = limit - pin.in_flight;
      // A chunk stops at the buffer's end, and the next loop turn continues at offset 0.
      if (chunk > size - pin.write_offset) chunk = size - pin.write_offset;  // split at the wrap
      pin.dma->CopyTo(buffer + pin.write_offset, write.data + write.copied, chunk);
      write.copied += chunk;
      pin.in_flight += chunk;
      pin.write_offset = (pin.write_offset + chunk) % size;
      copied = true;
    }
  }
  // Silence fills only up to the buffer's end and moves neither in_flight nor write_offset, so
  // real data copied later lands over it.
  if (!copied && pin.in_flight < limit) {
    // Starved: what plays next is silence.
    ULONG room = limit - pin.in_flight;
    if (room > size - pin.write_offset) room = size - pin.write_offset;
    pin.stream->Silence(buffer + pin.write_offset, room);
    ++pin.silenced;
  }
  const bool completed = pin.done_count != done_before;
  // The callback is read under the lock but called after the lock is released, because the user
  // pin's callback calls pop_done, which takes this same lock.
  auto* const on_done = pin.on_done;
  const PVOID context = pin.on_done_context;
  KeReleaseSpinLock(&pin.lock, irql);
  if (completed && on_done != nullptr) on_done(context);
}

// A format fits when any of the pin's ranges matches it on major format, subformat and specifier,
// with wildcards. Sample rates and sizes are not checked here.
bool PortWaveCyclic::format_fits(const PCPIN_DESCRIPTOR& pin, const KSDATAFORMAT& format) {
  for (ULONG i = 0; i < pin.KsPinDescriptor.DataRangesCount; ++i) {
    const KSDATARANGE* range = pin.KsPinDescriptor.DataRanges[i];
    if (range != nullptr && format_guid_fits(range->MajorFormat, format.MajorFormat) &&
        format_guid_fits(range->SubFormat, format.SubFormat) &&
        specifier_fits(range->Specifier, format.Specifier))
      return true;
  }
  return false;
}

NTSTATUS PortWaveCyclic::intersect(ULONG pin_id, const KSDATARANGE* range, ULONG range_bytes,
                                   ULONG output_size, PVOID result, ULONG* result_size) {
  require_passive("intersection");
  *result_size = 0;
  // The range's declared size must lie within the bytes actually passed.
  if (range == nullptr || range_bytes < sizeof(KSDATARANGE) || range->FormatSize < sizeof(KSDATARANGE) ||
      range->FormatSize > range_bytes)
    return STATUS_INVALID_PARAMETER;
  if (output_size != 0 && result == nullptr) return STATUS_INVALID_PARAMETER;
  if (miniport_ == nullptr || shut_) return STATUS_DEVICE_REMOVED;
  if (pin_id >= description_->PinCount) return STATUS_INVALID_PARAMETER;
  const PCPIN_DESCRIPTOR& pin = description_->Pins[pin_id];
  // Each range whose major format fits is offered to the miniport first. STATUS_NOT_IMPLEMENTED
  // falls back to the port's PCM answer and STATUS_NO_MATCH moves to the next range. Any other
  // status, success included, is returned with its size.
  for (ULONG i = 0; i < pin.KsPinDescriptor.DataRangesCount; ++i) {
    const KSDATARANGE* mine = pin.KsPinDescriptor.DataRanges[i];
    if (mine == nullptr || !format_guid_fits(range->MajorFormat, mine->MajorFormat)) continue;
    ULONG size = 0;
    NTSTATUS status = miniport_->DataRangeIntersection(
        pin_id, const_cast<PKSDATARANGE>(range), const_cast<PKSDATARANGE>(mine), output_size,
        result, &size);
    if (status == STATUS_NOT_IMPLEMENTED)
      status = pcm_intersection(*range, range_bytes, *mine, output_size, result, &size);
    if (status == STATUS_NO_MATCH) continue;
    *result_size = size;
    return status;
  }
  return STATUS_NO_MATCH;
}

WavePin* PortWaveCyclic::open_pin(ULONG pin_id, const KSDATAFORMAT* format, ULONG format_bytes,
                                  NTSTATUS* status) {
  require_passive("pin create");
  *status = STATUS_SUCCESS;
  if (format == nullptr || format_bytes < sizeof(KSDATAFORMAT) ||
      format->FormatSize < sizeof(KSDATAFORMAT) || format->FormatSize > format_bytes) {
    *status = STATUS_INVALID_PARAMETER;
    return nullptr;
  }
  // pin_mutex_ serialises opening, state changes, closing and shutdown, so description_ and
  // miniport_ stay stable while it is held.
  KeWaitForSingleObject(&pin_mutex_, Executive, KernelMode, FALSE, nullptr);
  WavePin* pin = nullptr;
  // Each break leaves the block, so the mutex is released on one path.
  do {
    if (shut_ || miniport_ == nullptr) {
      *status = STATUS_DEVICE_REMOVED;
      break;
    }
    if (pin_id >= description_->PinCount) {
      *status = STATUS_INVALID_PARAMETER;
      break;
    }
    const PCPIN_DESCRIPTOR& descriptor = description_->Pins[pin_id];
    if (descriptor.KsPinDescriptor.Communication == KSPIN_COMMUNICATION_NONE ||
        descriptor.KsPinDescriptor.Communication == KSPIN_COMMUNICATION_BRIDGE) {
      *status = STATUS_INVALID_DEVICE_REQUEST;  // a bridge pin has no stream
      break;
    }
    // Both the per-filter and the global instance limits are checked against this port's count.
    if (instances_[pin_id] >= descriptor.MaxFilterInstanceCount ||
        instances_[pin_id] >= descriptor.MaxGlobalInstanceCount) {
      *status = STATUS_TOO_MANY_NODES;
      break;
    }
    if (!format_fits(descriptor, *format)) {
      *status = STATUS_NO_MATCH;
      break;
    }
    // The first free slot in the pin table is taken.
    ULONG slot = 0;
    while (slot < kMaxPins && pins_[slot] != nullptr) ++slot;
    if (slot == kMaxPins) {
      *status = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    pin = pool_new<WavePin>(kPoolTag);
    if (pin == nullptr) {
      *status = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    pin->port = this;
    pin->id = pin_id;
    pin->frame_bytes = frame_bytes_of(*format, format_bytes);
    KeInitializeSpinLock(&pin->lock);
    KeInitializeDpc(&pin->service_dpc, pin_service_dpc, pin);
    // A pin whose data flows out of the filter is opened as a capture stream.
    const bool capture = descriptor.KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
    *status = miniport_->NewStream(&pin->stream, nullptr, NonPagedPool, pin_id, capture,
                                   const_cast<PKSDATAFORMAT>(format), &pin->dma, &pin->group);
    // A stream without both a stream object and a DMA channel is treated as a failure.
    if (NT_SUCCESS(*status) && (pin->stream == nullptr || pin->dma == nullptr))
      *status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(*status) && pin->group != nullptr) *status = pin->group->AddMember(pin);
    // On failure everything the miniport handed out is released before the record is freed.
    if (!NT_SUCCESS(*status)) {
      if (pin->stream != nullptr) pin->stream->Release();
      if (pin->dma != nullptr) pin->dma->Release();
      if (pin->group != nullptr) pin->group->Release();
      pool_delete(pin, kPoolTag);
      pin = nullptr;
      break;
    }
    // The miniport is asked for a 10 ms notification interval, and the framing size it reports is
    // kept in notification_bytes.
    pin->stream->SetNotificationFreq(10, &pin->notification_bytes);
    // Each open pin holds a port reference, which close_pin drops.
    AddRef();
    KIRQL irql;
    // The pin becomes visible to notify_dpc only once it is fully set up, and the table is updated
    // under lock_.
    KeAcquireSpinLock(&lock_, &irql);
    pins_[slot] = pin;
    ++instances_[pin_id];
    KeReleaseSpinLock(&lock_, irql);
  } while (false);
  KeReleaseMutex(&pin_mutex_, FALSE);
  return pin;
}

NTSTATUS PortWaveCyclic::set_state(WavePin& pin, KSSTATE state) {
  require_passive("pin state");
  if (state > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
  KeWaitForSingleObject(&pin_mutex_, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = pin.stream == nullptr ? STATUS_DEVICE_REMOVED : STATUS_SUCCESS;
  // The state moves one step at a time, so STOP to RUN passes through ACQUIRE and PAUSE. A failed
  // step leaves pin.state at the last state reached.
  while (NT_SUCCESS(status) && pin.state != state) {
    const KSSTATE next = KSSTATE(pin.state < state ? pin.state + 1 : pin.state - 1);
    status = pin.stream->SetState(next);
    if (!NT_SUCCESS(status)) break;
    KIRQL irql;
    KeAcquireSpinLock(&pin.lock, &irql);
    pin.state = next;
    // Stopping rewinds the buffer. Each queued write's copied count falls back to its played
    // count, so its unplayed bytes are copied again after a restart.
    if (next == KSSTATE_STOP) {
      // The stream starts from its buffer's beginning again.
      pin.write_offset = pin.last_position = pin.in_flight = 0;
      for (ULONG i = 0; i < pin.write_count; ++i) {
        WaveWrite& write = pin.writes[(pin.write_head + i) % kMaxWrites];
        write.copied = write.played;
      }
    }
    KeReleaseSpinLock(&pin.lock, irql);
  }
  // Reaching RUN queues a service pass so waiting writes start copying at once.
  if (NT_SUCCESS(status) && state == KSSTATE_RUN) KeInsertQueueDpc(&pin.service_dpc, nullptr, nullptr);
  KeReleaseMutex(&pin_mutex_, FALSE);
  return status;
}

NTSTATUS PortWaveCyclic::write(WavePin& pin, const UCHAR* bytes, ULONG count, ULONG* id) {
  require_passive("pin write");
  if (bytes == nullptr || count == 0) return STATUS_INVALID_PARAMETER;
  // Copies of writes that played out are freed first, which can free the slot this write needs.
  copies_free(pin);
  // The copy is allocated and filled before the spin lock is taken.
  auto* copy = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, count, kPoolTag));
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(copy, bytes, count);
  KIRQL irql;
  KeAcquireSpinLock(&pin.lock, &irql);
  // Records that played out keep their copies until a PASSIVE-level caller frees them.
  if (pin.closing || pin.stream == nullptr || pin.write_count + pin.done_count >= kMaxWrites) {
    const bool closed = pin.closing || pin.stream == nullptr;
    KeReleaseSpinLock(&pin.lock, irql);
    ExFreePoolWithTag(copy, kPoolTag);
    return closed ? STATUS_DEVICE_REMOVED : STATUS_INSUFFICIENT_RESOURCES;
  }
  const ULONG slot = (pin.write_head + pin.write_count) % kMaxWrites;
  if (pin.writes[slot].data != nullptr) {
    KeReleaseSpinLock(&pin.lock, irql);
    ExFreePoolWithTag(copy, kPoolTag);
    return STATUS_INSUFFICIENT_RESOURCES;  // its last copy is still waiting to be freed
  }
  // Write ids grow by one for each accepted write. STATUS_PENDING means the write's completion
  // arrives later through the done ring.
  const ULONG write_id = pin.next_write_id++;
  pin.writes[slot] = {copy, count, 0, 0, write_id};
  ++pin.write_count;
  const bool running = pin.state == KSSTATE_RUN;
  KeReleaseSpinLock(&pin.lock, irql);
  if (id != nullptr) *id = write_id;
  if (running) KeInsertQueueDpc(&pin.service_dpc, nullptr, nullptr);
  return STATUS_PENDING;
}

// pop_done takes no PASSIVE requirement and frees no copies, so the DISPATCH-level callback can
// use it.
ULONG PortWaveCyclic::pop_done(WavePin& pin, WaveDone* out, ULONG room) {
  ULONG count = 0;
  KIRQL irql;
  KeAcquireSpinLock(&pin.lock, &irql);
  while (pin.done_count != 0 && count < room) {
    out[count++] = pin.done[pin.done_head];
    pin.done_head = (pin.done_head + 1) % kMaxWrites;
    --pin.done_count;
  }
  KeReleaseSpinLock(&pin.lock, irql);
  return count;
}

void PortWaveCyclic::copies_free(WavePin& pin) {
  UCHAR* freed[kMaxWrites];
  ULONG freed_count = 0;
  KIRQL irql;
  KeAcquireSpinLock(&pin.lock, &irql);
  for (ULONG i = 0; i < kMaxWrites; ++i) {
    // age is a slot's distance from the queue head. For example, with write_count 2 the head slot
    // and the one after it are queued and keep their data, while every slot at age 2 or more is
    // outside the queue.
    const ULONG age = (i + kMaxWrites - pin.write_head) % kMaxWrites;
    if (age >= pin.write_count && pin.writes[i].data != nullptr) {
      freed[freed_count++] = pin.writes[i].data;
      pin.writes[i].data = nullptr;
    }
  }
  KeReleaseSpinLock(&pin.lock, irql);
  // Copies are freed after the spin lock is released.
  for (ULONG i = 0; i < freed_count; ++i) ExFreePoolWithTag(freed[i], kPoolTag);
}

ULONG PortWaveCyclic::take_done(WavePin& pin, WaveDone* out, ULONG room) {
  require_passive("pin completions");
  const ULONG count = pop_done(pin, out, room);
  copies_free(pin);
  return count;
}

void PortWaveCyclic::position(WavePin& pin, ULONGLONG* bytes, LONGLONG* time) {
  KIRQL irql;
  KeAcquireSpinLock(&pin.lock, &irql);
  const ULONGLONG played = pin.played;
  KeReleaseSpinLock(&pin.lock, irql);
  *bytes = played;
  // The time is the played byte count converted by the stream. The stream is called outside the
  // pin lock.
  LONGLONG normalized = LONGLONG(played);
  if (pin.stream != nullptr) pin.stream->NormalizePhysicalPosition(&normalized);
  *time = normalized;
}

// Takes the pin's stream down: to STOP, out of the table and its group, no DPC still using it,
// then released; queued writes end cancelled.
void PortWaveCyclic::stream_close(WavePin& pin) {
  // A null stream means the pin was already closed, so shut_down and close_pin can both reach the
  // same pin.
  if (pin.stream == nullptr) return;
  // The stream is walked down one state at a time. A failing SetState does not stop the walk.
  while (pin.state != KSSTATE_STOP) {
    const KSSTATE next = KSSTATE(pin.state - 1);
    pin.stream->SetState(next);
    KIRQL irql;
    KeAcquireSpinLock(&pin.lock, &irql);
    pin.state = next;
    KeReleaseSpinLock(&pin.lock, irql);
  }
  // The hook runs while the DMA channel is still held.
  if (pin.before_release != nullptr) pin.before_release(pin.dma, pin.before_release_context);
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  for (WavePin*& entry : pins_)
    if (entry == &pin) entry = nullptr;
  --instances_[pin.id];
  KeReleaseSpinLock(&lock_, irql);
  KeAcquireSpinLock(&pin.lock, &irql);
  // Once closing is set, service and write refuse the pin.
  pin.closing = true;
  KeReleaseSpinLock(&pin.lock, irql);
  if (pin.group != nullptr) pin.group->RemoveMember(&pin);
  // Flushing makes sure no notify or pin-service DPC still uses the stream or group released next.
  KeFlushQueuedDpcs();
  pin.stream->Release();
  pin.dma->Release();
  if (pin.group != nullptr) pin.group->Release();
  pin.stream = nullptr;
  pin.dma = nullptr;
  pin.group = nullptr;
  // Writes still queued are reported as cancelled, each with its played byte count.
  while (pin.write_count != 0) {
    WaveWrite& write = pin.writes[pin.write_head];
    if (pin.done_count < kMaxWrites) {
      pin.done[(pin.done_head + pin.done_count) % kMaxWrites] = {write.id, write.played,
                                                                 STATUS_CANCELLED};
      ++pin.done_count;
    }
    pin.write_head = (pin.write_head + 1) % kMaxWrites;
    --pin.write_count;
  }
  // Every copy is freed here, including those of writes that already played out.
  for (WaveWrite& write : pin.writes) {
    if (write.data != nullptr) ExFreePoolWithTag(write.data, kPoolTag);
    write.data = nullptr;
  }
}

void PortWaveCyclic::close_pin(WavePin* pin) {
  require_passive("pin close");
  if (pin == nullptr) return;
  KeWaitForSingleObject(&pin_mutex_, Executive, KernelMode, FALSE, nullptr);
  // The record is freed and the port reference dropped only after the mutex is released. Release
  // may be the last one and run shut_down, which takes the same mutex.
  stream_close(*pin);
  KeReleaseMutex(&pin_mutex_, FALSE);
  pool_delete(pin, kPoolTag);
  Release();
}

void PortWaveCyclic::shut_down() {
  require_passive("subdevice release");
  KeWaitForSingleObject(&pin_mutex_, Executive, KernelMode, FALSE, nullptr);
  // shut_ is set under the mutex, so an open_pin that runs afterwards fails with
  // STATUS_DEVICE_REMOVED.
  shut_ = true;
  for (WavePin* pin : pins_)
    if (pin != nullptr) stream_close(*pin);
  // The miniport and device are taken under the mutex and released after it is dropped.
  PMINIPORTWAVECYCLIC miniport = std::exchange(miniport_, nullptr);
  PDEVICE_OBJECT device = std::exchange(device_, nullptr);
  KeReleaseMutex(&pin_mutex_, FALSE);
  if (device != nullptr) port_unbind(device, this);
  // Pending DPCs are flushed so none is still using the port or its pins when the miniport goes.
  KeFlushQueuedDpcs();
  // The miniport may hold the last reference to this port.
  if (miniport != nullptr) miniport->Release();
}

}  // namespace ks::pcl
