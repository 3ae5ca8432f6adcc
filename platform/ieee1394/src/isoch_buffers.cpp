// Descriptor lists: ATTACH_BUFFERS queues a list behind the resource's others, DETACH_BUFFERS
// takes one back (no callback). The bus driver keeps its bookkeeping in the first descriptor's
// BusReserved words, so attaching and completing allocate nothing.
#include "bus_private.h"

namespace ieee1394 {

namespace {

// BusReserved words of a list's first descriptor.
enum : ULONG { kNextList = 0, kCount = 1, kResource = 2, kMark = 3 };
// BusReserved words of every attached descriptor.
enum : ULONG { kBuffer = 4, kMdlBytes = 5, kSlot = 6, kSlots = 7 };
constexpr ULONG_PTR kAttachedMark = 0x4c495354;  // "LIST"

bool attached(const ISOCH_DESCRIPTOR* first) {
  return first->BusReserved[kMark] == kAttachedMark;
}

void set_next_list(ISOCH_DESCRIPTOR* first, PISOCH_DESCRIPTOR next) {
  first->BusReserved[kNextList] = reinterpret_cast<ULONG_PTR>(next);
}

bool mapped(const ISOCH_DESCRIPTOR& d) {
  return d.Mdl != nullptr && d.ulLength <= MmGetMdlByteCount(d.Mdl) &&
         MmGetSystemAddressForMdlSafe(d.Mdl, NormalPagePriority) != nullptr;
}

// Talk lists come as (header, data) pairs: the header descriptor holds 12-byte header records
// (header scatter-gather), the data descriptor the payloads they announce.
bool talk_list_valid(const ISOCH_DESCRIPTOR* d, ULONG count) {
  if (count % 2 != 0) return false;
  for (ULONG i = 0; i < count; i += 2) {
    const ISOCH_DESCRIPTOR& header = d[i];
    const ISOCH_DESCRIPTOR& data = d[i + 1];
    if (!(header.fulFlags & DESCRIPTOR_HEADER_SCATTER_GATHER) || header.nMaxBytesPerFrame != 12 ||
        header.ulLength == 0 || header.ulLength % 12 != 0 || !mapped(header))
      return false;
    if (data.Mdl == nullptr ||
        MmGetSystemAddressForMdlSafe(data.Mdl, NormalPagePriority) == nullptr)
      return false;
  }
  return true;
}

bool listen_list_valid(const ISOCH_DESCRIPTOR* d, ULONG count) {
  for (ULONG i = 0; i < count; ++i)
    if (!mapped(d[i]) || d[i].nMaxBytesPerFrame == 0 || d[i].ulLength == 0) return false;
  return true;
}

// A list's MDLs lie apart from each other and are met long after their last attach: each is
// fetched before the list is checked, so that the misses overlap instead of coming one by one.
void fetch_mdls(const ISOCH_DESCRIPTOR* d, ULONG count) {
  for (ULONG i = 0; i < count; ++i) __builtin_prefetch(d[i].Mdl);
}

// Validated lists only: every descriptor is mapped.
void keep_program(ISOCH_DESCRIPTOR* d, ULONG count) {
  for (ULONG i = 0; i < count; ++i) {
    ISOCH_DESCRIPTOR& x = d[i];
    x.BusReserved[kBuffer] =
        reinterpret_cast<ULONG_PTR>(MmGetSystemAddressForMdlSafe(x.Mdl, NormalPagePriority));
    x.BusReserved[kMdlBytes] = MmGetMdlByteCount(x.Mdl);
    const ULONG slot = x.nMaxBytesPerFrame;
    x.BusReserved[kSlot] = slot;
    x.BusReserved[kSlots] = slot != 0 && x.ulLength / slot != 0 ? x.ulLength / slot : 1;
  }
}

}  // namespace

PUCHAR attached_buffer(const ISOCH_DESCRIPTOR& d) {
  return reinterpret_cast<PUCHAR>(d.BusReserved[kBuffer]);
}

ULONG attached_mdl_bytes(const ISOCH_DESCRIPTOR& d) {
  return ULONG(d.BusReserved[kMdlBytes]);
}

ULONG attached_slot(const ISOCH_DESCRIPTOR& d) {
  return ULONG(d.BusReserved[kSlot]);
}

ULONG attached_slots(const ISOCH_DESCRIPTOR& d) {
  return ULONG(d.BusReserved[kSlots]);
}

void fetch_attached(const ISOCH_DESCRIPTOR& d) {
  __builtin_prefetch(&d);
  __builtin_prefetch(&d.BusReserved[kBuffer]);
  __builtin_prefetch(&d.BusReserved[kSlots]);
}

PISOCH_DESCRIPTOR next_list(const ISOCH_DESCRIPTOR* first) {
  return reinterpret_cast<PISOCH_DESCRIPTOR>(first->BusReserved[kNextList]);
}

ULONG list_count(const ISOCH_DESCRIPTOR* first) {
  return ULONG(first->BusReserved[kCount]);
}

void rewind(IsochResource& r) {
  r.index = 0;
  r.packet = 0;
  r.offset = 0;
}

void complete_head_list(IsochBus& bus, IsochResource& r) {
  PISOCH_DESCRIPTOR first = r.head;
  r.head = next_list(first);
  if (r.head == nullptr) r.tail = nullptr;
  first->BusReserved[kMark] = 0;
  const NTSTATUS fault = bus.link->list_fault(r.channel);
  const ULONG count = list_count(first);
  for (ULONG i = 0; i < count; ++i) first[i].status = fault != 0 ? fault : STATUS_SUCCESS;
  bus.completions.push_back({first, count});
  rewind(r);
}

NTSTATUS isoch_attach_buffers(DevicePdo& pdo, ISOCH_ATTACH_BUFFERS& request) {
  IsochBus& bus = pdo.bus->isoch;
  PISOCH_DESCRIPTOR first = request.pIsochDescriptor;
  const ULONG count = request.nNumberOfDescriptors;
  if (first == nullptr || count == 0) return STATUS_INVALID_PARAMETER;
  fetch_mdls(first, count);
  KIRQL irql;
  KeAcquireSpinLock(&bus.lock, &irql);
  IsochResource* r = find_resource(bus, pdo, request.hResource);
  NTSTATUS status = STATUS_SUCCESS;
  if (r == nullptr || attached(first))
    status = STATUS_INVALID_PARAMETER;
  else if (!(r->talk ? talk_list_valid(first, count) : listen_list_valid(first, count)))
    status = STATUS_INVALID_PARAMETER;
  if (NT_SUCCESS(status)) {
    for (ULONG i = 0; i < count; ++i) first[i].status = STATUS_PENDING;
    keep_program(first, count);
    first->BusReserved[kCount] = count;
    first->BusReserved[kResource] = reinterpret_cast<ULONG_PTR>(r);
    first->BusReserved[kMark] = kAttachedMark;
    set_next_list(first, nullptr);
    if (r->tail != nullptr)
      set_next_list(r->tail, first);
    else
      r->head = first;
    r->tail = first;
  }
  KeReleaseSpinLock(&bus.lock, irql);
  return status;
}

NTSTATUS isoch_detach_buffers(DevicePdo& pdo, ISOCH_DETACH_BUFFERS& request) {
  IsochBus& bus = pdo.bus->isoch;
  PISOCH_DESCRIPTOR first = request.pIsochDescriptor;
  if (first == nullptr) return STATUS_INVALID_PARAMETER;
  KIRQL irql;
  KeAcquireSpinLock(&bus.lock, &irql);
  IsochResource* r = find_resource(bus, pdo, request.hResource);
  NTSTATUS status = STATUS_INVALID_PARAMETER;  // a list that is not attached: nothing happens
  if (r != nullptr && attached(first) && list_count(first) == request.nNumberOfDescriptors) {
    PISOCH_DESCRIPTOR previous = nullptr;
    for (PISOCH_DESCRIPTOR l = r->head; l != nullptr; previous = l, l = next_list(l)) {
      if (l != first) continue;
      if (previous == nullptr) {
        r->head = next_list(l);
        rewind(*r);  // the list in progress goes; the next one starts from its beginning
      } else {
        set_next_list(previous, next_list(l));
      }
      if (r->tail == l) r->tail = previous;
      first->BusReserved[kMark] = 0;
      status = STATUS_SUCCESS;
      break;
    }
  }
  KeReleaseSpinLock(&bus.lock, irql);
  return status;
}

}  // namespace ieee1394
