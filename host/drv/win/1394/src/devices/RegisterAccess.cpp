// Register access over 1394: asynchronous reads and writes with generation retries.
#include <cstring>

#include "Bus1394.h"
#include "DeviceTable.h"
#include "DriverPoolTag.h"
#include "kova/byte_order.h"
#include "kova/registers.h"

namespace orvane {

namespace {

// Bounds the retry loop in transfer: the first attempt plus up to ten more after failures other
// than a timeout.
constexpr int kAttempts = 11;  // the first and ten retries

ULONG generation_of(const DEVICE_RECORD& record) {
  // The acquire load pairs with the release store in transfer's retry loop, so each attempt sees a
  // fully written generation.
  return __atomic_load_n(record.generation, __ATOMIC_ACQUIRE);
}

// One transfer with its retries. The data travel through a nonpaged bounce buffer, so callers
// may pass any memory.
NTSTATUS transfer(DEVICE_RECORD& record, bool write, ULONG bytes, void* data, USHORT offset_high,
                  ULONG offset_low) {
  if (record.target == nullptr) return STATUS_UNSUCCESSFUL;
  // A zero-byte transfer still gets a 4-byte buffer, so the pool is never asked for zero bytes;
  // the MDL still covers only bytes.
  void* bounce = ExAllocatePoolWithTag(NonPagedPool, bytes ? bytes : 4, kDriverTag);
  if (bounce == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  PMDL mdl = IoAllocateMdl(bounce, bytes, FALSE, FALSE, nullptr);
  if (mdl == nullptr) {
    ExFreePool(bounce);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  MmBuildMdlForNonPagedPool(mdl);
  // Only writes copy in here; reads copy out after the loop, and only on success.
  if (write) std::memcpy(bounce, data, bytes);

  NTSTATUS status = STATUS_UNSUCCESSFUL;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    IRB irb;
    std::memset(&irb, 0, sizeof(irb));
    IO_ADDRESS address{};
    address.IA_Destination_Offset.Off_High = offset_high;
    address.IA_Destination_Offset.Off_Low = offset_low;
    if (write) {
      irb.FunctionNumber = REQUEST_ASYNC_WRITE;
      irb.u.AsyncWrite.DestinationAddress = address;
      irb.u.AsyncWrite.nNumberOfBytesToWrite = bytes;
      irb.u.AsyncWrite.Mdl = mdl;
      // The generation is read again on every attempt, so a retry uses any value refreshed after
      // the previous failure.
      irb.u.AsyncWrite.ulGeneration = generation_of(record);
    } else {
      irb.FunctionNumber = REQUEST_ASYNC_READ;
      irb.u.AsyncRead.DestinationAddress = address;
      irb.u.AsyncRead.nNumberOfBytesToRead = bytes;
      irb.u.AsyncRead.Mdl = mdl;
      irb.u.AsyncRead.ulGeneration = generation_of(record);
    }
    status = bus_request(record.target, irb);
    // Success or STATUS_IO_TIMEOUT ends the loop; any other failure reads the bus's current
    // generation and tries again with it.
    if (NT_SUCCESS(status) || status == STATUS_IO_TIMEOUT) break;
    ULONG fresh = 0;
    // If the generation query fails, the next attempt reuses the old value.
    if (NT_SUCCESS(bus_generation(record.target, &fresh)))
      __atomic_store_n(record.generation, fresh, __ATOMIC_RELEASE);
  }
  // On failure the caller's buffer is left untouched.
  if (!write && NT_SUCCESS(status)) std::memcpy(data, bounce, bytes);
  IoFreeMdl(mdl);
  ExFreePool(bounce);
  return status;
}

void swap_quadlets(void* buffer, ULONG bytes) {
  // The count is truncated to whole quadlets: for 10 bytes, two quadlets are swapped and the last
  // 2 bytes are left as they are.
  kova::swap_quadlets({static_cast<uint32_t*>(buffer), bytes / 4});
}

// Register byte offsets from the register base; refuses offsets that would wrap past 2^32.
bool register_low(ULONG byte_offset, ULONG* low) {
  // Offsets at or above 0x2000'0000 are refused before register_address sees them; low is written
  // only when true is returned.
  if (byte_offset >= 0x2000'0000u) return false;
  *low = kova::register_address(byte_offset).offset_low;
  return true;
}

}  // namespace

NTSTATUS device_read(DEVICE_RECORD& record, ULONG bytes, void* buffer, USHORT offset_high,
                     ULONG offset_low) {
  return transfer(record, false, bytes, buffer, offset_high, offset_low);
}

NTSTATUS device_write(DEVICE_RECORD& record, ULONG bytes, const void* buffer, USHORT offset_high,
                      ULONG offset_low) {
  return transfer(record, true, bytes, const_cast<void*>(buffer), offset_high, offset_low);
}

NTSTATUS device_read_quadlets(DEVICE_RECORD& record, ULONG bytes, void* buffer, USHORT offset_high,
                              ULONG offset_low) {
  const NTSTATUS status = device_read(record, bytes, buffer, offset_high, offset_low);
  // The swap happens only after a successful read, so a failed read leaves the buffer unswapped.
  if (NT_SUCCESS(status)) swap_quadlets(buffer, bytes);
  return status;
}

NTSTATUS device_write_quadlets(DEVICE_RECORD& record, ULONG bytes, void* buffer, USHORT offset_high,
                               ULONG offset_low) {
  // The caller's buffer is swapped in place and never swapped back, so after the call it holds
  // device order whether or not the write succeeded.
  swap_quadlets(buffer, bytes);
  return device_write(record, bytes, buffer, offset_high, offset_low);
}

NTSTATUS register_read_quadlets(DEVICE_RECORD& record, ULONG byte_offset, ULONG bytes,
                                void* buffer) {
  ULONG low;
  // A refused offset returns at once, with no bus traffic.
  if (!register_low(byte_offset, &low)) return STATUS_INVALID_PARAMETER;
  return device_read_quadlets(record, bytes, buffer, kKovaOffsetHigh, low);
}

NTSTATUS register_write_quadlets(DEVICE_RECORD& record, ULONG byte_offset, ULONG bytes,
                                 void* buffer) {
  ULONG low;
  if (!register_low(byte_offset, &low)) return STATUS_INVALID_PARAMETER;
  return device_write_quadlets(record, bytes, buffer, kKovaOffsetHigh, low);
}

NTSTATUS global_field_offset(const DEVICE_RECORD& record, ULONG field, ULONG* byte_offset) {
  // Computed in 64 bits so it cannot overflow: with sections[0] = 0x10 and field 8, at is 0x48;
  // with sections[0] = 0x40000000, at exceeds 0xFFFFFFFF and is refused.
  const ULONGLONG at = 4ull * record.sections[0] + field;
  if (at > 0xFFFFFFFFull) return STATUS_INVALID_PARAMETER;
  *byte_offset = ULONG(at);
  return STATUS_SUCCESS;
}

}  // namespace orvane
