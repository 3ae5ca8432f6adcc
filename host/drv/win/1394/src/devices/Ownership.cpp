// Ownership of a device's `owner` word and the notification address range it points at.
#include <cstring>

#include "Bus1394.h"
#include "DeviceTable.h"
#include "DriverPoolTag.h"
#include "Notifications.h"
#include "kova/byte_order.h"
#include "kova/registers.h"

namespace orvane {

namespace {

// Register byte offset of `owner` in the global section.
NTSTATUS owner_byte_offset(const DEVICE_RECORD& record, ULONG* byte_offset) {
  return global_field_offset(record, kKovaGlobalOwner, byte_offset);
}

// One 8-byte compare-swap on `owner`; `*old_value` gets what the device held.
NTSTATUS owner_lock(DEVICE_RECORD& record, ULONGLONG compare, ULONGLONG swap,
                    ULONGLONG* old_value) {
  // The lock request sends the compare value and the swap value, each as two big-endian quadlets,
  // and receives the device's previous value in an 8-byte pool buffer that is freed whatever the
  // outcome.
  ULONG owner_at = 0;
  const NTSTATUS offset_status = owner_byte_offset(record, &owner_at);
  if (!NT_SUCCESS(offset_status)) return offset_status;
  auto* old_wire = static_cast<ULONG*>(ExAllocatePoolWithTag(NonPagedPool, 8, kDriverTag));
  if (old_wire == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  IRB irb;
  std::memset(&irb, 0, sizeof(irb));
  irb.FunctionNumber = REQUEST_ASYNC_LOCK;
  ASYNC_LOCK& lock = irb.u.AsyncLock;
  lock.DestinationAddress.IA_Destination_Offset.Off_High = kKovaOffsetHigh;
  lock.DestinationAddress.IA_Destination_Offset.Off_Low =
      kova::register_address(owner_at).offset_low;
  lock.nNumberOfArgBytes = 8;
  lock.nNumberOfDataBytes = 8;
  lock.fulTransactionType = LOCK_TRANSACTION_COMPARE_SWAP;
  // High half first: compare 0x0000FFC000001000 goes out as 0x0000FFC0, then 0x00001000.
  lock.Arguments[0] = kova::host_to_be32(ULONG(compare >> 32));
  lock.Arguments[1] = kova::host_to_be32(ULONG(compare));
  lock.DataValues[0] = kova::host_to_be32(ULONG(swap >> 32));
  lock.DataValues[1] = kova::host_to_be32(ULONG(swap));
  lock.pBuffer = old_wire;
  // The request carries the bus generation current now; after a bus reset, the bus driver fails a
  // request tagged with an older generation.
  lock.ulGeneration = __atomic_load_n(record.generation, __ATOMIC_ACQUIRE);
  const NTSTATUS status = bus_request(record.target, irb);
  if (NT_SUCCESS(status))
    *old_value =
        kova::owner_from_quadlets(kova::be32_to_host(old_wire[0]), kova::be32_to_host(old_wire[1]));
  ExFreePool(old_wire);
  return status;
}

// Allocates an MDL over notify_quadlet and a context naming sys and slot, then asks the bus driver
// for a 4-byte range that calls notification_callback after reads and writes. On any failure both
// are freed and the fields are cleared, so a null notify_mdl means no range is held.
NTSTATUS range_allocate(SystemObject& sys, DEVICE_RECORD& record, ULONG slot) {
  record.notify_mdl = IoAllocateMdl(&record.notify_quadlet, sizeof(ULONG), FALSE, FALSE, nullptr);
  auto* context = static_cast<NotifyContext*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(NotifyContext), kDriverTag));
  if (record.notify_mdl == nullptr || context == nullptr) {
    if (context) ExFreePool(context);
    if (record.notify_mdl) IoFreeMdl(record.notify_mdl);
    record.notify_mdl = nullptr;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The MDL's page information is filled in here, which requires notify_quadlet to lie in nonpaged
  // memory.
  MmBuildMdlForNonPagedPool(record.notify_mdl);
  context->slot = slot;
  context->sys = &sys;
  record.notify_context = context;

  IRB irb;
  std::memset(&irb, 0, sizeof(irb));
  irb.FunctionNumber = REQUEST_ALLOCATE_ADDRESS_RANGE;
  ALLOCATE_ADDRESS_RANGE& a = irb.u.AllocateAddressRange;
  ADDRESS_RANGE range{};
  a.Mdl = record.notify_mdl;
  a.nLength = sizeof(ULONG);
  a.fulAccessType = ACCESS_FLAGS_TYPE_READ | ACCESS_FLAGS_TYPE_WRITE;
  a.fulNotificationOptions = NOTIFY_FLAGS_AFTER_READ | NOTIFY_FLAGS_AFTER_WRITE;
  a.Callback = notification_callback;
  a.Context = context;
  a.p1394AddressRange = &range;
  const NTSTATUS status = bus_request(record.target, irb);
  if (!NT_SUCCESS(status)) {
    ExFreePool(context);
    IoFreeMdl(record.notify_mdl);
    record.notify_mdl = nullptr;
    record.notify_context = nullptr;
    return status;
  }
  // The range's address is kept; owner_value_of builds the value written into `owner` from it.
  record.notify_range = NOTIFY_RANGE{range.AR_Off_High, range.AR_Length, range.AR_Off_Low};
  record.notify_handle = a.hAddressRange;
  record.notify_count = a.AddressesReturned;
  return status;
}

}  // namespace

// A plain read of both quadlets, with no lock.
NTSTATUS owner_read(DEVICE_RECORD& record, ULONGLONG* owner) {
  ULONG words[2] = {};
  ULONG owner_at = 0;
  NTSTATUS status = owner_byte_offset(record, &owner_at);
  if (!NT_SUCCESS(status)) return status;
  status = register_read_quadlets(record, owner_at, 8, words);
  if (NT_SUCCESS(status)) *owner = kova::owner_from_quadlets(words[0], words[1]);
  return status;
}

// Combines this host's node ID with the notification range's 64-bit address.
ULONGLONG owner_value_of(const DEVICE_RECORD& record) {
  const ULONGLONG offset =
      ULONGLONG(record.notify_range.offset_high) << 32 | record.notify_range.offset_low;
  return kova::owner_value(kova::node_id(record.host_bus, record.host_node), offset);
}

// Does nothing when no range is held. It tries up to three times, each from a fresh copy of the
// request.
NTSTATUS address_range_free(DEVICE_RECORD& record) {
  if (record.notify_mdl == nullptr) return STATUS_SUCCESS;
  IRB irb;
  std::memset(&irb, 0, sizeof(irb));
  irb.FunctionNumber = REQUEST_FREE_ADDRESS_RANGE;
  ADDRESS_RANGE range{record.notify_range.offset_high, record.notify_range.length,
                      record.notify_range.offset_low};
  irb.u.FreeAddressRange.nAddressesToFree = record.notify_count;
  irb.u.FreeAddressRange.p1394AddressRange = &range;
  irb.u.FreeAddressRange.pAddressRange = &record.notify_handle;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  for (int attempt = 0; attempt < 3 && !NT_SUCCESS(status); ++attempt) {
    IRB request = irb;
    status = bus_request(record.target, request);
  }
  // A range the bus driver still holds may still call back with this context and write into
  // this MDL: both stay until the range is really gone.
  if (!NT_SUCCESS(status)) return status;
  IoFreeMdl(record.notify_mdl);
  ExFreePool(record.notify_context);
  record.notify_mdl = nullptr;
  record.notify_context = nullptr;
  record.notify_handle = nullptr;
  record.notify_count = 0;
  record.notify_range = NOTIFY_RANGE{};
  // Reset, so that a later claim does not take this as a range still held.
  record.claimed_owner = kVESK_KOVA_NO_OWNER;
  return status;
}

NTSTATUS owner_claim(SystemObject& sys, DEVICE_RECORD& record, ULONG slot) {
  if (!device_active(record)) return STATUS_UNSUCCESSFUL;
  // A range still held (a claim before a bus reset) is given back first, and the value it made
  // is remembered: finding it in `owner` means this host still owns the device.
  const bool held = record.notify_mdl != nullptr;
  // Taken before the range is freed, because freeing resets claimed_owner.
  const ULONGLONG earlier = held ? record.claimed_owner : kVESK_KOVA_NO_OWNER;
  // A range the bus driver would not take back is still this host's: it is used again.
  address_range_free(record);

  NTSTATUS status =
      record.notify_mdl != nullptr ? STATUS_SUCCESS : range_allocate(sys, record, slot);
  ULONGLONG old_value = 0;
  const ULONGLONG mine = owner_value_of(record);
  // The first swap only succeeds on a device with no owner. If the device still holds this host's
  // earlier value, that swap returns it, and the second swap replaces the earlier value with the
  // new one.
  if (NT_SUCCESS(status)) status = owner_lock(record, kVESK_KOVA_NO_OWNER, mine, &old_value);
  if (NT_SUCCESS(status) && held && old_value == earlier && earlier != kVESK_KOVA_NO_OWNER)
    status = owner_lock(record, earlier, mine, &old_value);
  if (!NT_SUCCESS(status)) {
    record.state = kDeviceStateOwnerError;
    address_range_free(record);
    return status;
  }
  // The device is ours when it was free, or when it held our earlier value and the second swap
  // took it over.
  if (old_value == kVESK_KOVA_NO_OWNER || (held && old_value == earlier)) {
    record.claimed_owner = mine;
    return STATUS_SUCCESS;
  }
  // Another owner holds the device: our range is given back.
  address_range_free(record);
  record.state = kDeviceStateOwnedElsewhere;
  return STATUS_UNSUCCESSFUL;
}

// Swaps our value back to no owner; the lock's result is ignored and STATUS_SUCCESS is always
// returned.
NTSTATUS owner_release(SystemObject& sys, ULONG slot) {
  if (slot >= kDevices) return STATUS_SUCCESS;
  DEVICE_RECORD& record = sys.devices[slot];
  // Nothing claimed is nothing to give back; a failed lock is no reason to keep the device.
  if (record.target == nullptr || record.notify_mdl == nullptr) return STATUS_SUCCESS;
  ULONGLONG old_value = 0;
  owner_lock(record, owner_value_of(record), kVESK_KOVA_NO_OWNER, &old_value);
  return STATUS_SUCCESS;
}

// Releases the owner word, frees the range, and marks the slot as never claimed.
void owner_drop(SystemObject& sys, ULONG slot) {
  DEVICE_RECORD& record = sys.devices[slot];
  owner_release(sys, slot);
  address_range_free(record);
  record.claim_generation = kClaimNever;
}

}  // namespace orvane
