// The AC-3 miniport: descriptors, intersection, streams and the one registration with the bus
// driver (see Ac3Miniport.h).
#include "Ac3Miniport.h"

#include <cstring>
#include <new>

#include "class_common/bus_request.h"

namespace orvane::midi {

using class_common::BusAnswer;
using class_common::bus_request;

Ac3Miniport::Ac3Miniport(PDEVICE_OBJECT lower) : lower_(lower) {
  KeInitializeMutex(&mutex_, 1);
}

// Drops the references that Init took on the port and the service group.
Ac3Miniport::~Ac3Miniport() {
  if (group_ != nullptr) group_->Release();
  if (port_ != nullptr) port_->Release();
}

NTSTATUS Ac3Miniport::QueryInterface(REFGUID iid, PVOID* object) {
  if (iid == IID_IUnknown || iid == IID_IMiniport || iid == IID_IMiniportWaveCyclic) {
    *object = static_cast<IMiniportWaveCyclic*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  *object = nullptr;
  return STATUS_INVALID_PARAMETER;
}

// The object was built by placement new in pool memory, so the last Release runs the destructor
// and then frees the pool block with the same tag.
ULONG Ac3Miniport::Release() {
  const LONG left = --references_;
  if (left == 0) {
    this->~Ac3Miniport();
    ExFreePoolWithTag(this, kAc3PoolTag);
  }
  return ULONG(left);
}

NTSTATUS Ac3Miniport::GetDescription(PPCFILTER_DESCRIPTOR* description) {
  if (description == nullptr) return STATUS_INVALID_PARAMETER;
  *description = description_;
  // Before Init the description is null, and the port gets an error instead of a filter.
  return description_ == nullptr ? STATUS_INVALID_DEVICE_STATE : STATUS_SUCCESS;
}

NTSTATUS Ac3Miniport::DataRangeIntersection(ULONG pin, PKSDATARANGE range, PKSDATARANGE,
                                            ULONG output_size, PVOID result, PULONG result_size) {
  if (range == nullptr || result_size == nullptr) return STATUS_INVALID_PARAMETER;
  return ac3_intersection(vista_, pin, *range, output_size, result, result_size);
}

NTSTATUS Ac3Miniport::Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC port) {
  if (port == nullptr) return STATUS_INVALID_PARAMETER;
  // Init succeeds only once; a second port is refused.
  if (port_ != nullptr) return STATUS_UNSUCCESSFUL;
  PSERVICEGROUP group = nullptr;
  const NTSTATUS status = PcNewServiceGroup(&group, nullptr);
  if (!NT_SUCCESS(status)) return status;
  port->AddRef();
  port_ = port;
  group_ = group;
  // Version 6.0 or later selects the Vista filter and pin 0 as the AC-3 pin.
  vista_ = IoIsWdmVersionAvailable(6, 0) != FALSE;
  description_ = ac3_filter(vista_);
  return STATUS_SUCCESS;
}

NTSTATUS Ac3Miniport::NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN, POOL_TYPE, ULONG pin,
                                BOOLEAN capture, PKSDATAFORMAT format, PDMACHANNEL* dma_channel,
                                PSERVICEGROUP* service_group) {
  if (stream == nullptr || dma_channel == nullptr || service_group == nullptr)
    return STATUS_INVALID_PARAMETER;
  *stream = nullptr;
  *dma_channel = nullptr;
  *service_group = nullptr;
  // Only render streams exist; capture is refused.
  if (port_ == nullptr || capture) return STATUS_INVALID_DEVICE_REQUEST;
  Ac3Format tested{};
  NTSTATUS status = ac3_format_test(format, &tested);
  if (!NT_SUCCESS(status)) return status;

  KeWaitForSingleObject(&mutex_, Executive, KernelMode, FALSE, nullptr);
  Ac3Stream* created = nullptr;
  do {
    if (tested.ac3 ? ac3_open_.load() : pcm_open_) {
      status = STATUS_INSUFFICIENT_RESOURCES;  // one stream of each kind at a time
      break;
    }
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(Ac3Stream), kAc3PoolTag);
    if (memory == nullptr) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    created = new (memory) Ac3Stream(this, pin, tested);
    // If prepare fails, Release runs the destructor, which calls stream_gone; the stream is not
    // yet in ac3_ or pcm_, so nothing changes there.
    if (!created->prepare()) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    // The AC-3 stream takes the registration over from a PCM stream; a PCM stream registers
    // only when no AC-3 stream exists.
    if (tested.ac3 || !ac3_open_.load()) {
      Ac3Stream* previous = holder_;
      // The current holder must give up its registration first; if the bus refuses the close, the
      // new stream fails and the holder keeps playing.
      if (previous != nullptr && !unregister()) {
        status = STATUS_NOT_SUPPORTED;
        break;
      }
      status = register_stream(created);
      // If the new stream cannot register, the previous holder is registered again and, if it was
      // in RUN, set running, so PCM playback carries on.
      if (!NT_SUCCESS(status) && previous != nullptr && NT_SUCCESS(register_stream(previous)) &&
          previous->state() == KSSTATE_RUN && registration_.run != nullptr)
        registration_.run(registration_.context, TRUE);
      if (!NT_SUCCESS(status)) {
        status = STATUS_NOT_SUPPORTED;
        break;
      }
    }
  } while (false);
  if (!NT_SUCCESS(status)) {
    KeReleaseMutex(&mutex_, FALSE);
    // Not counted as a stream of its kind yet: its destruction changes nothing here.
    if (created != nullptr) created->Release();
    return status;
  }
  if (tested.ac3) {
    ac3_ = created;
    ac3_open_.store(true);
  } else {
    pcm_ = created;
    pcm_open_ = true;
  }
  KeReleaseMutex(&mutex_, FALSE);
  // The constructor's reference plus this one cover the two interface pointers handed to the port.
  created->AddRef();
  *stream = created;
  *dma_channel = created;
  group_->AddRef();
  *service_group = group_;
  return STATUS_SUCCESS;
}

// Input and output are both the record, so the bus driver fills in its run, submit and remove
// callbacks and its context, which are kept as registration_.
NTSTATUS Ac3Miniport::register_stream(Ac3Stream* stream) {
  WDM_STREAM record = stream->registration();
  const BusAnswer answer =
      bus_request(lower_, kova::kIoctlWdmStreamOpen, &record, sizeof(record), sizeof(record));
  if (!NT_SUCCESS(answer.status)) return answer.status;
  registration_ = record;
  holder_ = stream;
  return STATUS_SUCCESS;
}

bool Ac3Miniport::unregister() {
  ULONG kind = kVESK_KOVA_WDM_STREAM_AC3;
  // On refusal holder_ and registration_ stay as they were, and the caller decides what follows.
  const BusAnswer answer = bus_request(lower_, kova::kIoctlWdmStreamClose, &kind, 0, 0);
  if (!NT_SUCCESS(answer.status)) return false;
  holder_ = nullptr;
  registration_ = WDM_STREAM{};
  return true;
}

void Ac3Miniport::bus_run(Ac3Stream* stream, bool run) {
  KeWaitForSingleObject(&mutex_, Executive, KernelMode, FALSE, nullptr);
  // Calls from any stream other than the holder do nothing, so a PCM stream beside the AC-3 stream
  // never touches the bus driver.
  if (holder_ == stream && registration_.run != nullptr)
    registration_.run(registration_.context, run ? TRUE : FALSE);
  KeReleaseMutex(&mutex_, FALSE);
}

void Ac3Miniport::bus_stop(Ac3Stream* stream) {
  KeWaitForSingleObject(&mutex_, Executive, KernelMode, FALSE, nullptr);
  if (holder_ == stream) {
    if (registration_.run != nullptr) registration_.run(registration_.context, FALSE);
    if (registration_.remove != nullptr) registration_.remove(registration_.context, nullptr);
  }
  KeReleaseMutex(&mutex_, FALSE);
}

bool Ac3Miniport::bus_submit(Ac3Stream* stream, PVOID data, ULONG bytes, bool* holder) {
  KeWaitForSingleObject(&mutex_, Executive, KernelMode, FALSE, nullptr);
  *holder = holder_ == stream && registration_.submit != nullptr;
  // Because of the short circuit, submit is called only for the holder.
  const bool taken = *holder && registration_.submit(registration_.context, nullptr, data, bytes);
  KeReleaseMutex(&mutex_, FALSE);
  return taken;
}

void Ac3Miniport::stream_gone(Ac3Stream* stream) {
  KeWaitForSingleObject(&mutex_, Executive, KernelMode, FALSE, nullptr);
  // A stream that never became ac3_ or pcm_, such as one whose NewStream failed, leaves all state
  // untouched.
  if (stream == ac3_ || stream == pcm_) {
    // A close the bus driver refuses keeps the kind taken: the bus driver still has a client
    // of it, though none of ours.
    const bool ended = holder_ != stream || unregister();
    // Even after a refused close this stream drops the holder and its slot, but its kind flag
    // stays set.
    if (!ended) {
      holder_ = nullptr;
      registration_ = WDM_STREAM{};
      (stream == ac3_ ? ac3_ : pcm_) = nullptr;
    } else if (stream == ac3_) {
      ac3_ = nullptr;
      ac3_open_.store(false);
      // The PCM stream's registration comes back, from its own format; it plays only in RUN.
      if (pcm_ != nullptr && NT_SUCCESS(register_stream(pcm_)) && pcm_->state() == KSSTATE_RUN &&
          registration_.run != nullptr)
        registration_.run(registration_.context, TRUE);
    } else {
      pcm_ = nullptr;
      pcm_open_ = false;
    }
  }
  KeReleaseMutex(&mutex_, FALSE);
}

NTSTATUS create_ac3_miniport(PUNKNOWN* miniport, PDEVICE_OBJECT lower) {
  if (miniport == nullptr) return STATUS_INVALID_PARAMETER;
  *miniport = nullptr;
  void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(Ac3Miniport), kAc3PoolTag);
  if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *miniport = static_cast<IMiniportWaveCyclic*>(new (memory) Ac3Miniport(lower));
  return STATUS_SUCCESS;
}

}  // namespace orvane::midi
