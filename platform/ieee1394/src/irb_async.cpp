// Asynchronous transactions to a device: read, write and 8-byte compare-swap, each carrying the
// generation it was built for.
#include <cstring>

#include "bus_private.h"
#include "kova/byte_order.h"

namespace ieee1394 {

namespace {

// The 48-bit offset is Off_High above Off_Low; for example, high 0xFFFF and low 0xF0000400 give
// 0xFFFFF0000400.
uint64_t destination(const IO_ADDRESS& a) {
  return uint64_t(a.IA_Destination_Offset.Off_High) << 32 | a.IA_Destination_Offset.Off_Low;
}

// The requester's view of how the transaction ended. Only a missing response is a time-out; a
// stale generation, a vanished node or an error response fail at once with other statuses.
NTSTATUS finish(const Result& result, ULONG* elapsed) {
  switch (result.outcome) {
    case Outcome::kComplete:
      return STATUS_SUCCESS;
    case Outcome::kStaleGeneration:
      return STATUS_INVALID_GENERATION;
    case Outcome::kNoNode:
      return STATUS_NO_SUCH_DEVICE;
    case Outcome::kTimeout:
      // The requester is held for a full split time-out, and ElapsedTime reports that span; every
      // other outcome leaves it at the 0 that transact set.
      wait_split_timeout();
      *elapsed = ULONG(kSplitTimeout100ns);
      return STATUS_IO_TIMEOUT;
    case Outcome::kAddressError:
      return STATUS_INVALID_PARAMETER;
    case Outcome::kTypeError:
      return STATUS_DEVICE_DATA_ERROR;
    case Outcome::kInjected:
      return result.status;
  }
  // Reached only for an outcome value outside the enumerators listed above.
  return STATUS_INTERNAL_ERROR;
}

template <typename Send>
NTSTATUS transact(DevicePdo& pdo, ULONG generation, ULONG* elapsed, Send&& send) {
  *elapsed = 0;
  Controller& controller = *pdo.bus->controller;
  const Topology t = controller.topology();
  // The generation is checked against a single topology snapshot, and the node is resolved from
  // the same snapshot, so both agree. A stale generation or absent device fails before the
  // controller is asked to send anything.
  if (generation != t.generation) return STATUS_INVALID_GENERATION;
  uint16_t node = 0;
  if (!node_of(pdo, t, &node)) return STATUS_NO_SUCH_DEVICE;
  return finish(send(controller, node), elapsed);
}

NTSTATUS buffer_of(PMDL mdl, ULONG length, PUCHAR* buffer) {
  // A zero length is rejected. The MDL may be larger than the request, and only its first length
  // bytes are used.
  if (mdl == nullptr || length == 0 || MmGetMdlByteCount(mdl) < length)
    return STATUS_INVALID_PARAMETER;
  *buffer = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
  // If the MDL cannot be mapped to a system address, the request fails as out of resources rather
  // than as a bad parameter.
  return *buffer ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// Two quadlets in wire order (high first) as a number, and back.
uint64_t load_be64(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  // For example, bytes 00 00 00 01 00 00 00 02 give 0x0000000100000002; store_be64 writes the same
  // order back.
  return uint64_t(kova::load_be32(b)) << 32 | kova::load_be32(b + 4);
}
void store_be64(void* p, uint64_t v) {
  auto* b = static_cast<uint8_t*>(p);
  kova::store_be32(b, uint32_t(v >> 32));
  kova::store_be32(b + 4, uint32_t(v));
}

}  // namespace

// Linear scan in which the first matching GUID wins. A null node_id only tests whether the device
// is present.
bool node_of(uint64_t guid, const Topology& topology, uint16_t* node_id) {
  for (const DeviceNode& d : topology.devices)
    if (d.guid == guid) {
      if (node_id != nullptr) *node_id = d.node_id;
      return true;
    }
  return false;
}

void wait_split_timeout() {
  LARGE_INTEGER wait;
  // A negative value means a relative wait in 100 ns units.
  wait.QuadPart = -kSplitTimeout100ns;
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
}

NTSTATUS async_read(DevicePdo& pdo, ASYNC_READ& r) {
  PUCHAR buffer = nullptr;
  const NTSTATUS status = buffer_of(r.Mdl, r.nNumberOfBytesToRead, &buffer);
  if (!NT_SUCCESS(status)) return status;
  return transact(pdo, r.ulGeneration, &r.ElapsedTime, [&](Controller& c, uint16_t node) {
    return c.read(r.ulGeneration, node, destination(r.DestinationAddress),
                  std::span<uint8_t>(buffer, r.nNumberOfBytesToRead));
  });
}

NTSTATUS async_write(DevicePdo& pdo, ASYNC_WRITE& r) {
  PUCHAR buffer = nullptr;
  const NTSTATUS status = buffer_of(r.Mdl, r.nNumberOfBytesToWrite, &buffer);
  if (!NT_SUCCESS(status)) return status;
  return transact(pdo, r.ulGeneration, &r.ElapsedTime, [&](Controller& c, uint16_t node) {
    return c.write(r.ulGeneration, node, destination(r.DestinationAddress),
                   std::span<const uint8_t>(buffer, r.nNumberOfBytesToWrite));
  });
}

NTSTATUS async_lock(DevicePdo& pdo, ASYNC_LOCK& r) {
  // The 8-byte compare-swap is the one lock the devices answer.
  if (r.fulTransactionType != LOCK_TRANSACTION_COMPARE_SWAP || r.nNumberOfArgBytes != 8 ||
      r.nNumberOfDataBytes != 8)
    return STATUS_NOT_IMPLEMENTED;
  // This check comes after the type check, so an unsupported lock reports STATUS_NOT_IMPLEMENTED
  // even when pBuffer is null.
  if (r.pBuffer == nullptr) return STATUS_INVALID_PARAMETER;
  // Arguments carries the compare value and DataValues the swap value, both in wire order.
  const uint64_t compare = load_be64(r.Arguments);
  const uint64_t swap = load_be64(r.DataValues);
  uint64_t old = 0;
  const NTSTATUS status =
      transact(pdo, r.ulGeneration, &r.ElapsedTime, [&](Controller& c, uint16_t node) {
        return c.compare_swap64(r.ulGeneration, node, destination(r.DestinationAddress), compare,
                                swap, &old);
      });
  // The old value is written back only on success; on failure pBuffer is left untouched.
  if (NT_SUCCESS(status)) store_be64(r.pBuffer, old);
  return status;
}

}  // namespace ieee1394
