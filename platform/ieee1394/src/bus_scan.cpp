// Following the bus: the scan that gives every device node a PDO, and the work item that runs
// after each reset (0x87 down every started device stack, re-enumeration when the nodes changed).
#include <cstdio>
#include <cstring>

#include "bus_private.h"
#include "kernel/pnp.h"
#include "kova/byte_order.h"

namespace ieee1394 {

namespace {

struct BusWork {
  WORK_QUEUE_ITEM item;
  BusFdo* fdo;
  bool bus_reset;
};

struct RomRead {
  Controller* controller;
  uint32_t generation;
  uint16_t node_id;
};

bool read_rom_quadlet(void* context, uint32_t index, uint32_t* value) {
  auto* r = static_cast<RomRead*>(context);
  uint8_t wire[4];
  const Result result =
      r->controller->read(r->generation, r->node_id, kConfigRomOffset + 4ull * index, wire);
  if (result.outcome == Outcome::kTimeout) wait_split_timeout();
  if (!result.ok()) return false;
  *value = kova::load_be32(wire);
  return true;
}

// The node's ROM, read again from the start whenever a reset interrupts it.
bool read_rom(BusFdo& fdo, uint64_t guid, RomInfo* rom) {
  for (int attempt = 0; attempt < kRomReadAttempts; ++attempt) {
    const Topology t = fdo.controller->topology();
    RomRead r{fdo.controller, t.generation, 0};
    if (!node_of(guid, t, &r.node_id)) return false;
    switch (read_config_rom(read_rom_quadlet, &r, rom)) {
      case RomStatus::kOk:
        return rom->guid == guid;
      case RomStatus::kMalformed:
        return false;
      case RomStatus::kReadFailed:
        break;
    }
  }
  return false;
}

NTSTATUS on_bus_reset_done(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// IRP_MN_BUS_RESET down the stack `pdo` is the bottom of, waited for.
void send_bus_reset(PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (irp != nullptr) {
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    std::memset(&stack->Parameters, 0, sizeof stack->Parameters);
    stack->MajorFunction = IRP_MJ_PNP;
    stack->MinorFunction = IRP_MN_BUS_RESET;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, on_bus_reset_done, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(top, irp) == STATUS_PENDING)
      KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    IoFreeIrp(irp);
  }
  ObDereferenceObject(top);
}

// Every started PDO hears of the reset, including one whose node has just left: its stack learns
// of that from the PnP manager afterwards.
void announce_bus_reset(BusFdo& fdo) {
  KIRQL irql;
  ULONG count = 0;
  KeAcquireSpinLock(&fdo.lock, &irql);
  for (LIST_ENTRY* e = fdo.children.Flink; e != &fdo.children; e = e->Flink) ++count;
  KeReleaseSpinLock(&fdo.lock, irql);
  if (count == 0) return;
  auto* targets = static_cast<PDEVICE_OBJECT*>(
      ExAllocatePoolWithTag(NonPagedPool, count * sizeof(PDEVICE_OBJECT), kBusTag));
  if (targets == nullptr) return;
  ULONG n = 0;
  KeAcquireSpinLock(&fdo.lock, &irql);
  for (LIST_ENTRY* e = fdo.children.Flink; e != &fdo.children && n < count; e = e->Flink) {
    DevicePdo* pdo = CONTAINING_RECORD(e, DevicePdo, link);
    if (!pdo->started) continue;
    ObReferenceObject(pdo->self);
    targets[n++] = pdo->self;
  }
  KeReleaseSpinLock(&fdo.lock, irql);
  for (ULONG i = 0; i < n; ++i) {
    send_bus_reset(targets[i]);
    ObDereferenceObject(targets[i]);
  }
  ExFreePoolWithTag(targets, kBusTag);
}

void bus_work(PVOID parameter) {
  auto* work = static_cast<BusWork*>(parameter);
  BusFdo& fdo = *work->fdo;
  const bool changed = scan_bus(fdo);
  if (work->bus_reset) announce_bus_reset(fdo);
  if (changed) IoInvalidateDeviceRelations(fdo.pdo, BusRelations);
  ExFreePoolWithTag(work, kBusTag);
  KIRQL irql;
  KeAcquireSpinLock(&fdo.lock, &irql);
  if (--fdo.work_items == 0) KeSetEvent(&fdo.work_idle, IO_NO_INCREMENT, FALSE);
  KeReleaseSpinLock(&fdo.lock, irql);
}

}  // namespace

bool scan_bus(BusFdo& fdo) {
  KeWaitForSingleObject(&fdo.scan_mutex, Executive, KernelMode, FALSE, nullptr);
  const Topology t = fdo.controller->topology();
  bool changed = false;
  uint64_t fresh[kMaxDeviceNodes];
  ULONG fresh_count = 0;
  DevicePdo* orphans[kMaxDeviceNodes];
  ULONG orphan_count = 0;

  KIRQL irql;
  KeAcquireSpinLock(&fdo.lock, &irql);
  const bool removing = fdo.removing;
  for (LIST_ENTRY* e = fdo.children.Flink; !removing && e != &fdo.children;) {
    DevicePdo* pdo = CONTAINING_RECORD(e, DevicePdo, link);
    e = e->Flink;
    if (pdo->retired) continue;
    const bool present = node_of(*pdo, t, nullptr);
    if (present != pdo->present) changed = true;
    pdo->present = present;
    // Seen and gone again before PnP ever heard of it: nobody else will delete it.
    if (!present && !pdo->reported && orphan_count < kMaxDeviceNodes) {
      RemoveEntryList(&pdo->link);
      pdo->link.Flink = nullptr;
      orphans[orphan_count++] = pdo;
    }
  }
  ULONG twins = 0;
  uint64_t twin_guid = 0;
  for (const DeviceNode& d : t.devices) {
    bool known = false;
    for (LIST_ENTRY* e = fdo.children.Flink; e != &fdo.children; e = e->Flink)
      known = known || CONTAINING_RECORD(e, DevicePdo, link)->guid == d.guid;
    // One device node per GUID: a second node claiming one already seen in this scan is ignored.
    for (ULONG i = 0; !known && i < fresh_count; ++i) {
      if (fresh[i] != d.guid) continue;
      known = true;
      ++twins;
      twin_guid = d.guid;
    }
    // A node whose old PDO is still being removed comes back once that PDO is gone.
    if (!known && !removing && fresh_count < kMaxDeviceNodes) fresh[fresh_count++] = d.guid;
  }
  KeReleaseSpinLock(&fdo.lock, irql);
  if (twins != 0)
    std::fprintf(stderr, "1394 bus: %lu node(s) with the GUID %016llX of another node ignored\n",
                 static_cast<unsigned long>(twins), static_cast<unsigned long long>(twin_guid));

  for (ULONG i = 0; i < orphan_count; ++i) delete_device_pdo(*orphans[i]);
  for (ULONG i = 0; i < fresh_count; ++i) {
    RomInfo rom;
    // A node whose ROM cannot be read now is tried again at the next reset.
    if (!read_rom(fdo, fresh[i], &rom)) continue;
    if (create_device_pdo(fdo, fresh[i], rom) != nullptr) changed = true;
  }
  KeReleaseMutex(&fdo.scan_mutex, FALSE);
  return changed;
}

void queue_bus_work(BusFdo& fdo, bool bus_reset) {
  auto* work = static_cast<BusWork*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(BusWork), kBusTag));
  if (work == nullptr) return;  // this reset goes unannounced; the next one rescans
  work->fdo = &fdo;
  work->bus_reset = bus_reset;
  KIRQL irql;
  KeAcquireSpinLock(&fdo.lock, &irql);
  const bool removing = fdo.removing;
  if (!removing) {
    ++fdo.work_items;
    KeClearEvent(&fdo.work_idle);
  }
  KeReleaseSpinLock(&fdo.lock, irql);
  if (removing) {
    ExFreePoolWithTag(work, kBusTag);
    return;
  }
  ExInitializeWorkItem(&work->item, bus_work, work);
  ExQueueWorkItem(&work->item, DelayedWorkQueue);
}

void wait_for_bus_work(BusFdo& fdo) {
  KeWaitForSingleObject(&fdo.work_idle, Executive, KernelMode, FALSE, nullptr);
}

void BusHostPort::bus_reset(uint32_t) {
  queue_bus_work(fdo_, true);
}

Outcome BusHostPort::host_request(uint16_t source_node_id, Access access, uint64_t offset,
                                  std::span<uint8_t> data) {
  return host_access(fdo_, source_node_id, access, offset, data);
}

}  // namespace ieee1394
