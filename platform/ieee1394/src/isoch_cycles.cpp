// Talking and listening: TALK and LISTEN arm a resource for a given cycle, STOP disarms it. While
// any resource is armed, a timer wakes the pump at each batch deadline; its DPC runs every cycle
// that has come due, one at a time, and after each cycle calls the completion routine of every
// list that completed in it, at DISPATCH_LEVEL, before the next cycle runs.
//
// Packet forms. Talk: each cycle takes the next 12-byte header record of the pair's header
// descriptor (u16 header bytes = 8, u16 payload bytes, the CIP header in wire order) and the next
// payload bytes of its data descriptor; 0 payload bytes send the CIP header alone. Listen: each
// packet fills the next descriptor slot as [u32 stamp: seconds mod 8 << 13 | cycle][u32 isochronous
// header: data_length << 16 | tag, channel, tcode][CIP header][data], cut at the slot but with
// the true data_length.
#include <cstring>

#include "bus_private.h"
#include "kernel/emu/Kernel.h"

namespace ieee1394 {

namespace {

constexpr LONGLONG k100nsPerCycle = 1250;  // 125 us
constexpr ULONG kTalkHeaderRecordBytes = 12;
constexpr ULONG kListenPrefixBytes = 8;  // stamp and isochronous header ahead of the CIP header
constexpr ULONG kIsoTcodeStream = 0xA;

uint64_t bit(ULONG channel) {
  return uint64_t(1) << channel;
}

void arm_timer(IsochBus& bus) {
  LARGE_INTEGER due;
  due.QuadPart = -LONGLONG(bus.link->batch_cycles()) * k100nsPerCycle;
  KeSetTimer(&bus.timer, due, &bus.dpc);
}

// The first cycle after the last one run whose register reads `start` (seconds mod 128, cycle);
// a zero start time means the next cycle.
uint64_t start_cycle_of(uint64_t processed, CYCLE_TIME start) {
  const uint64_t next = processed + 1;
  if (cycle_time_value(start) == 0) return next;
  constexpr uint64_t kCycles = 8000;
  constexpr uint64_t kCircle = 128 * kCycles;
  const uint64_t wanted = uint64_t(start.CL_SecondCount) * kCycles + start.CL_CycleCount;
  return next + (wanted + kCircle - next % kCircle) % kCircle;
}

NTSTATUS arm(DevicePdo& pdo, HANDLE handle, CYCLE_TIME start, bool talk) {
  IsochBus& bus = pdo.bus->isoch;
  if (start.CL_CycleCount >= 8000) return STATUS_INVALID_PARAMETER;
  KIRQL irql;
  KeAcquireSpinLock(&bus.lock, &irql);
  IsochResource* r = find_resource(bus, pdo, handle);
  NTSTATUS status = STATUS_SUCCESS;
  if (r == nullptr || r->talk != talk)
    status = STATUS_INVALID_PARAMETER;
  else if (r->state != ResourceState::kIdle)
    status = STATUS_INVALID_DEVICE_STATE;
  if (NT_SUCCESS(status)) {
    if (!bus.pump_on) {
      // The cycles before now were run by nobody: the pump begins at the present.
      bus.pump_on = true;
      bus.processed = bus.link->current_cycle();
      arm_timer(bus);
    }
    rewind(*r);
    r->start_cycle = start_cycle_of(bus.processed, start);
    r->state = ResourceState::kWaiting;
    ++bus.active;
  }
  KeReleaseSpinLock(&bus.lock, irql);
  return status;
}

// The talker's packet of this cycle into its scratch buffer; false when it has no list. The
// function driver's faults stop the machine: they would put garbage on a real bus.
bool take_talk_packet(IsochBus& bus, IsochResource& r, const IsochCycle& cycle, ULONG* bytes) {
  if (r.head == nullptr) return false;
  PISOCH_DESCRIPTOR first = r.head;
  ISOCH_DESCRIPTOR& header = first[r.index];
  ISOCH_DESCRIPTOR& data = first[r.index + 1];
  const PUCHAR record = attached_buffer(header) + kTalkHeaderRecordBytes * r.packet;
  USHORT header_bytes, payload;
  std::memcpy(&header_bytes, record, 2);
  std::memcpy(&payload, record + 2, 2);
  if (header_bytes != 8)
    kern::verifier_stop(
        "isochronous talk on channel %lu: a header record announces %u header "
        "bytes; only the 8-byte CIP header is inserted",
        static_cast<unsigned long>(r.channel), unsigned(header_bytes));
  if (payload > data.nMaxBytesPerFrame || payload > r.max_bytes_per_frame)
    kern::verifier_stop(
        "isochronous talk on channel %lu: a %u-byte payload exceeds the %lu "
        "bytes per frame of its descriptor",
        static_cast<unsigned long>(r.channel), unsigned(payload),
        static_cast<unsigned long>(data.nMaxBytesPerFrame));
  if (r.offset + payload > attached_mdl_bytes(data))
    kern::verifier_stop(
        "isochronous talk on channel %lu: payload bytes %lu..%lu pass the end of "
        "the data descriptor's MDL (%lu bytes)",
        static_cast<unsigned long>(r.channel), static_cast<unsigned long>(r.offset),
        static_cast<unsigned long>(r.offset + payload),
        static_cast<unsigned long>(attached_mdl_bytes(data)));
  std::memcpy(r.scratch, record + 4, 8);
  std::memcpy(r.scratch + 8, attached_buffer(data) + r.offset, payload);
  *bytes = 8 + payload;
  r.offset += payload;
  if (++r.packet < header.ulLength / kTalkHeaderRecordBytes) return true;

  // The pair is done: its payloads must add up to what the data descriptor announced.
  if (r.offset != data.ulLength)
    kern::verifier_stop(
        "isochronous talk on channel %lu: the payloads of a data descriptor add "
        "up to %lu bytes, but its length says %lu",
        static_cast<unsigned long>(r.channel), static_cast<unsigned long>(r.offset),
        static_cast<unsigned long>(data.ulLength));
  const CYCLE_TIME stamp = cycle_time_from(cycle.cycle_time);
  if (data.fulFlags & DESCRIPTOR_TIME_STAMP_ON_COMPLETION) data.CycleTime = stamp;
  if (header.fulFlags & DESCRIPTOR_TIME_STAMP_ON_COMPLETION) header.CycleTime = stamp;
  r.index += 2;
  r.packet = 0;
  r.offset = 0;
  if (r.index >= list_count(first)) complete_head_list(bus, r);
  return true;
}

void put_packet(IsochResource& r, const IsochCycle& cycle, const IsochPacket& packet) {
  PISOCH_DESCRIPTOR first = r.head;
  ISOCH_DESCRIPTOR& d = first[r.index];
  const ULONG slot = attached_slot(d);
  const ULONG slots = attached_slots(d);
  const ULONG at = slot * r.packet;
  const ULONG mdl = attached_mdl_bytes(d);
  const ULONG room = at < mdl ? (mdl - at < slot ? mdl - at : slot) : 0;
  const ULONG length = ULONG(packet.data.size());
  const ULONG seconds = cycle.cycle_time >> 25;
  const ULONG cycle_number = (cycle.cycle_time >> 12) & 0x1FFF;
  const uint32_t prefix[2] = {(seconds & 7) << 13 | cycle_number,
                              (length & 0xFFFF) << 16 | ULONG(packet.tag & 3) << 14 |
                                  ULONG(packet.channel & 0x3F) << 8 | kIsoTcodeStream << 4 |
                                  (packet.sy & 0xF)};
  PUCHAR to = attached_buffer(d) + at;
  const ULONG total = kListenPrefixBytes + length;
  const ULONG copied = total < room ? total : room;
  std::memcpy(to, prefix, copied < sizeof prefix ? copied : sizeof prefix);
  if (copied > sizeof prefix)
    std::memcpy(to + sizeof prefix, packet.data.data(), copied - sizeof prefix);
  if (++r.packet < slots) return;
  if (d.fulFlags & DESCRIPTOR_TIME_STAMP_ON_COMPLETION)
    d.CycleTime = cycle_time_from(cycle.cycle_time);
  r.packet = 0;
  ++r.index;
}

// The descriptor `ahead` places after the listener's current one, into the next list if need be;
// null past the last list attached.
const ISOCH_DESCRIPTOR* descriptor_ahead(const IsochResource& r, ULONG ahead) {
  const ISOCH_DESCRIPTOR* list = r.head;
  ULONG at = r.index + ahead;
  while (list != nullptr) {
    const ULONG count = list_count(list);
    if (at < count) return &list[at];
    at -= count;
    list = next_list(list);
  }
  return nullptr;
}

// A listener's descriptors and buffers lie apart in memory and each is met once per packet: the
// descriptor is fetched two packets ahead, and the slot of the next packet, as long as the one
// just taken, one ahead, so that its copy does not wait for a miss on every line. The reads here
// are of a descriptor fetched a packet before (but at a list's first packets), all of lists
// attached under the lock.
void fetch_ahead(const IsochResource& r, size_t bytes) {
  if (const ISOCH_DESCRIPTOR* d = descriptor_ahead(r, 2)) fetch_attached(*d);
  if (const ISOCH_DESCRIPTOR* d = descriptor_ahead(r, 0)) {
    const ULONG slot = attached_slot(*d);
    const PUCHAR at = attached_buffer(*d) + size_t(slot) * r.packet;
    const size_t span = bytes < slot ? bytes : slot;
    for (size_t line = 0; line < span; line += 64) __builtin_prefetch(at + line, 1);
    if (span != 0) __builtin_prefetch(at + span - 1, 1);
  }
}

void pump_dpc(PKDPC, PVOID context, PVOID, PVOID) {
  IsochBus& bus = *static_cast<IsochBus*>(context);
  KeAcquireSpinLockAtDpcLevel(&bus.lock);
  if (!bus.pump_on) {
    KeReleaseSpinLockFromDpcLevel(&bus.lock);
    return;
  }
  const uint64_t now = bus.link->current_cycle();
  if (now > bus.processed + kIsochMaxCatchUpCycles) bus.processed = now - kIsochMaxCatchUpCycles;
  while (bus.processed < now && bus.active != 0) {
    bus.link->run_cycle(++bus.processed, bus);
    if (bus.completions.empty()) continue;
    // Completion routines run without the lock: they attach their lists again.
    bus.completing.swap(bus.completions);
    KeReleaseSpinLockFromDpcLevel(&bus.lock);
    for (const IsochCompletion& c : bus.completing) {
      ISOCH_DESCRIPTOR& last = c.first[c.count - 1];
      if (last.Callback != nullptr) last.Callback(last.Context1, last.Context2);
    }
    bus.completing.clear();
    KeAcquireSpinLockAtDpcLevel(&bus.lock);
  }
  if (bus.active == 0)
    bus.pump_on = false;
  else
    arm_timer(bus);
  KeReleaseSpinLockFromDpcLevel(&bus.lock);
}

}  // namespace

// ---- one cycle, with the lock held -------------------------------------------------------------

IsochHostCycle IsochBus::begin_cycle(const IsochCycle& cycle) {
  IsochHostCycle out;
  ULONG talkers = 0;
  for (IsochResource*& l : listeners) l = nullptr;
  for (LIST_ENTRY* e = resources.Flink; e != &resources; e = e->Flink) {
    IsochResource& r = *CONTAINING_RECORD(e, IsochResource, link);
    if (r.state == ResourceState::kWaiting && cycle.cycle >= r.start_cycle)
      r.state = ResourceState::kRunning;
    if (r.state != ResourceState::kRunning) continue;
    if (!r.talk) {
      r.next_listener = listeners[r.channel];
      listeners[r.channel] = &r;
      out.listen_channels |= bit(r.channel);
      continue;
    }
    if (cycle.talk_skip & bit(r.channel)) {
      out.skipped |= bit(r.channel);
      continue;
    }
    ULONG bytes = 0;
    if (talkers == kIsochChannels || !take_talk_packet(*this, r, cycle, &bytes)) continue;
    IsochPacket& p = talk_packets[talkers++];
    p = IsochPacket{};
    p.channel = uint8_t(r.channel);
    p.tag = kIsochTagCip;
    p.data = std::span<const uint8_t>(r.scratch, bytes);
  }
  out.talk = std::span<const IsochPacket>(talk_packets, talkers);
  return out;
}

void IsochBus::receive(const IsochCycle& cycle, const IsochPacket& packet) {
  for (IsochResource* r = listeners[packet.channel]; r != nullptr; r = r->next_listener) {
    if (r->head == nullptr) continue;  // no buffer: the packet is lost
    const ISOCH_DESCRIPTOR& d = r->head[r->index];
    if ((d.fulFlags & DESCRIPTOR_SYNCH_ON_TAG) && packet.tag != d.ulTag) continue;
    put_packet(*r, cycle, packet);
    if (r->index >= list_count(r->head)) complete_head_list(*this, *r);
    fetch_ahead(*r, kListenPrefixBytes + packet.data.size());
  }
}

// ---- lifetime ----------------------------------------------------------------------------------

void initialize_isoch(BusFdo& fdo) {
  IsochBus& bus = fdo.isoch;
  bus.fdo = &fdo;
  bus.link = fdo.controller->isoch();
  KeInitializeSpinLock(&bus.lock);
  InitializeListHead(&bus.resources);
  InitializeListHead(&bus.bandwidths);
  InitializeListHead(&bus.channels);
  KeInitializeTimer(&bus.timer);
  KeInitializeDpc(&bus.dpc, pump_dpc, &bus);
  bus.completions.reserve(kIsochChannels);
  bus.completing.reserve(kIsochChannels);
}

void shut_down_isoch(BusFdo& fdo) {
  IsochBus& bus = fdo.isoch;
  KIRQL irql;
  KeAcquireSpinLock(&bus.lock, &irql);
  bus.pump_on = false;
  KeReleaseSpinLock(&bus.lock, irql);
  KeCancelTimer(&bus.timer);
  KeRemoveQueueDpc(&bus.dpc);
  KeFlushQueuedDpcs();
  isoch_drop_leftovers(fdo, nullptr);
}

void BusHostPort::isoch_wake() {
  KeInsertQueueDpc(&fdo_.isoch.dpc, nullptr, nullptr);
}

// ---- requests ----------------------------------------------------------------------------------

NTSTATUS isoch_talk(DevicePdo& pdo, ISOCH_TALK& r) {
  if (pdo.bus->isoch.link == nullptr) return STATUS_NOT_SUPPORTED;
  return arm(pdo, r.hResource, r.StartTime, true);
}

NTSTATUS isoch_listen(DevicePdo& pdo, ISOCH_LISTEN& r) {
  if (pdo.bus->isoch.link == nullptr) return STATUS_NOT_SUPPORTED;
  return arm(pdo, r.hResource, r.StartTime, false);
}

NTSTATUS isoch_stop(DevicePdo& pdo, ISOCH_STOP& r) {
  IsochBus& bus = pdo.bus->isoch;
  KIRQL irql;
  KeAcquireSpinLock(&bus.lock, &irql);
  IsochResource* res = find_resource(bus, pdo, r.hResource);
  if (res != nullptr && res->state != ResourceState::kIdle) {
    res->state = ResourceState::kIdle;
    --bus.active;
    rewind(*res);  // a list half sent starts from its beginning at the next start
  }
  KeReleaseSpinLock(&bus.lock, irql);
  if (res == nullptr) return STATUS_INVALID_PARAMETER;
  // No completion of the resource may run after its stop: wait for one under way. (From a
  // completion routine itself there is nothing to wait for but the caller.)
  if (KeGetCurrentIrql() == PASSIVE_LEVEL) KeFlushQueuedDpcs();
  return STATUS_SUCCESS;
}

}  // namespace ieee1394
