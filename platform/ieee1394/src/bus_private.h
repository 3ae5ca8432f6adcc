// Internals of the emulated 1394 bus driver: the bus FDO (one per host controller) and one PDO
// per device node it has seen, plus the routines the source files share.
//
// Locks: `BusFdo::lock` (a spin lock) guards the child list, the PDO flags, the address ranges
// and the pending accesses. It is also taken inside the bus's own lock (the controller calls the
// host port while a packet or a reset holds the bus), so the driver never calls the controller
// while holding it. `scan_mutex` serialises bus scans (PASSIVE_LEVEL).
#pragma once

#include <atomic>
#include <new>

#include "ieee1394/1394.h"
#include "ieee1394/config_rom.h"
#include "ieee1394/emu/Controller.h"
#include "isoch_private.h"
#include "kernel/io.h"
#include "kernel/wdm.h"

namespace kern {
class Kernel;
}

namespace ieee1394 {

inline constexpr ULONG kBusTag = PoolTag("1394");
// No response within the split time-out: how long a requester waits before it hears so.
inline constexpr LONGLONG kSplitTimeout100ns = 100 * 10'000;  // 100 ms
// Node IDs have 6 bits and 63 is the broadcast address: no bus holds more device nodes.
inline constexpr ULONG kMaxDeviceNodes = 63;
// A ROM read interrupted by resets is started again this often before the scan gives up on the
// node until the next reset.
inline constexpr int kRomReadAttempts = 8;

enum class Role : ULONG { kBusFdo = 0x31425553, kDevicePdo = 0x31504453 };

struct BusFdo;

struct DevicePdo {
  Role role = Role::kDevicePdo;
  PDEVICE_OBJECT self = nullptr;
  BusFdo* bus = nullptr;
  LIST_ENTRY link{};  // in BusFdo::children
  uint64_t guid = 0;
  RomInfo rom{};
  // Under BusFdo::lock.
  bool present = false;   // on the bus at the last scan
  bool reported = false;  // in the last BusRelations answer
  bool retired = false;   // dropped from the relations: PnP is removing it, never reported again
  bool started = false;   // between START and SURPRISE_REMOVAL / REMOVE
};

// A range of the host's address space handed out by ALLOCATE_ADDRESS_RANGE; its pointer is the
// handle.
struct AddressRange {
  LIST_ENTRY link;
  DevicePdo* owner;
  uint64_t offset;
  ULONG length;
  PMDL mdl;
  PUCHAR buffer;
  ULONG access;
  ULONG notify;
  PBUS_NOTIFICATION_ROUTINE callback;
  PVOID context;
};

// One access by a device, waiting for the DPC that reports it.
struct PendingAccess {
  LIST_ENTRY link;
  AddressRange* range;
  ULONG offset;  // within the range
  ULONG length;
  ULONG kind;  // NOTIFY_FLAGS_AFTER_READ / _AFTER_WRITE
  USHORT source;
  UCHAR data[1];  // `length` bytes: what was written, or what the read returned
};

class BusHostPort final : public HostPort {
 public:
  explicit BusHostPort(BusFdo& fdo) : fdo_(fdo) {}
  void bus_reset(uint32_t generation) override;
  Outcome host_request(uint16_t source_node_id, Access access, uint64_t offset,
                       std::span<uint8_t> data) override;
  void isoch_wake() override;

 private:
  BusFdo& fdo_;
};

struct BusFdo {
  explicit BusFdo(Controller* c) : controller(c), port(*this) {}

  Role role = Role::kBusFdo;
  PDEVICE_OBJECT self = nullptr;
  PDEVICE_OBJECT lower = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  Controller* controller;
  BusHostPort port;
  kern::Kernel* kernel = nullptr;

  KSPIN_LOCK lock = 0;
  LIST_ENTRY children{};  // DevicePdo
  LIST_ENTRY ranges{};    // AddressRange
  LIST_ENTRY pending{};   // PendingAccess, oldest first
  KDPC access_dpc{};
  uint64_t next_range_offset = 0;
  bool removing = false;  // REMOVE has begun: no new work, no new PDOs

  KMUTEX scan_mutex{};
  // Bus-reset and rescan work items queued or running, and the event set when there are none.
  LONG work_items = 0;
  KEVENT work_idle{};

  IsochBus isoch;  // isoch_*.cpp

  // Fault knob (deferred_requests.cpp): 100 ns by which the isochronous start, stop and list
  // requests complete late; 0 completes them before the dispatch routine returns. The requests
  // wait in `deferred` (under `lock`, oldest first) for the timer's DPC.
  std::atomic<int64_t> isoch_request_delay{0};
  LIST_ENTRY deferred{};
  KTIMER deferred_timer{};
  KDPC deferred_dpc{};
};

inline BusFdo* as_bus_fdo(PDEVICE_OBJECT device) {
  auto* fdo = static_cast<BusFdo*>(device->DeviceExtension);
  return fdo->role == Role::kBusFdo ? fdo : nullptr;
}
inline DevicePdo* as_device_pdo(PDEVICE_OBJECT device) {
  auto* pdo = static_cast<DevicePdo*>(device->DeviceExtension);
  return pdo->role == Role::kDevicePdo ? pdo : nullptr;
}

// ---- bus_fdo.cpp -------------------------------------------------------------------------------
NTSTATUS fdo_pnp(BusFdo& fdo, PIRP irp);
NTSTATUS fdo_power(BusFdo& fdo, PIRP irp);
NTSTATUS fdo_pass_down(BusFdo& fdo, PIRP irp);

// ---- bus_pdo.cpp -------------------------------------------------------------------------------
NTSTATUS pdo_pnp(DevicePdo& pdo, PIRP irp);
NTSTATUS pdo_power(DevicePdo& pdo, PIRP irp);
// Creates the PDO of a node seen for the first time (not yet reported).
DevicePdo* create_device_pdo(BusFdo& fdo, uint64_t guid, const RomInfo& rom);
void delete_device_pdo(DevicePdo& pdo);

// ---- bus_scan.cpp ------------------------------------------------------------------------------
// Brings the child list in line with the bus: new nodes get a PDO, `present` follows the
// topology. Returns true when the set of reportable PDOs changed. PASSIVE_LEVEL.
bool scan_bus(BusFdo& fdo);
// Queues the work item that follows a reset (0x87 to every started PDO) or only rescans.
void queue_bus_work(BusFdo& fdo, bool bus_reset);
void wait_for_bus_work(BusFdo& fdo);

// ---- irb_*.cpp ---------------------------------------------------------------------------------
NTSTATUS pdo_internal_device_control(DevicePdo& pdo, PIRP irp);

// ---- deferred_requests.cpp ---------------------------------------------------------------------
using IrbHandler = NTSTATUS (*)(DevicePdo& pdo, IRB& irb);
void initialize_deferred_requests(BusFdo& fdo);
// At removal: the timer stops and what still waits is carried out now (PASSIVE_LEVEL).
void finish_deferred_requests(BusFdo& fdo);
// True when the knob asks `function` to complete later.
bool isoch_request_deferred(const BusFdo& fdo, ULONG function);
// Marks `irp` pending and runs `handler` on its IRB, then completes it, from a DPC after the
// knob's delay. Returns STATUS_PENDING (or completes at once with an error when out of memory).
NTSTATUS defer_isoch_request(DevicePdo& pdo, PIRP irp, IrbHandler handler);
NTSTATUS async_read(DevicePdo& pdo, ASYNC_READ& request);
NTSTATUS async_write(DevicePdo& pdo, ASYNC_WRITE& request);
NTSTATUS async_lock(DevicePdo& pdo, ASYNC_LOCK& request);
NTSTATUS get_generation_count(DevicePdo& pdo, GET_GENERATION_COUNT& request);
NTSTATUS get_configuration_info(DevicePdo& pdo, GET_CONFIGURATION_INFO& request);
NTSTATUS get_address(DevicePdo& pdo, GET_ADDR_FROM_DEVICE_OBJECT& request);
NTSTATUS get_local_host_info(DevicePdo& pdo, GET_LOCAL_HOST_INFORMATION& request);
NTSTATUS query_cycle_time(DevicePdo& pdo, ISOCH_QUERY_CYCLE_TIME& request);
// The node ID of the device with `guid` in `topology` (`node_id` may be null); false when it is
// not on the bus.
bool node_of(uint64_t guid, const Topology& topology, uint16_t* node_id);
inline bool node_of(const DevicePdo& pdo, const Topology& topology, uint16_t* node_id) {
  return node_of(pdo.guid, topology, node_id);
}
// A request that heard no response has waited out the split time-out. PASSIVE_LEVEL.
void wait_split_timeout();

// ---- address_ranges.cpp ------------------------------------------------------------------------
NTSTATUS allocate_address_range(DevicePdo& pdo, ALLOCATE_ADDRESS_RANGE& request);
NTSTATUS free_address_range(DevicePdo& pdo, FREE_ADDRESS_RANGE& request);
// Takes back the ranges `owner` (null = anyone) never freed: they go quiet at once, and each
// record stays allocated as a leak the machine's shutdown check reports. PASSIVE_LEVEL.
void drop_leftover_ranges(BusFdo& fdo, DevicePdo* owner);
Outcome host_access(BusFdo& fdo, uint16_t source, Access access, uint64_t offset,
                    std::span<uint8_t> data);
void initialize_address_ranges(BusFdo& fdo);

// ---- controller_registry.cpp -------------------------------------------------------------------
// The machine's bus FDO, for wait_for_reset_work.
void set_bus_fdo(kern::Kernel& kernel, BusFdo* fdo);
// Referenced (drop with ObDereferenceObject), or null.
PDEVICE_OBJECT referenced_bus_fdo(kern::Kernel& kernel);

// ---- small helpers -----------------------------------------------------------------------------
// Completes `irp` with `status` and returns it.
inline NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace ieee1394
