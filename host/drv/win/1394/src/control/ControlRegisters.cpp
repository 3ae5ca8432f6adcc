// Register reads and writes for user mode. A bus transaction can take long, so the request is
// pended and a work item carries it out under the dispatch mutex.
#include <cstring>

#include "Control.h"
#include "DeviceTable.h"
#include "DriverPoolTag.h"
#include "WorkItem.h"
#include "kit/Mutex.h"
#include "kova/registers.h"

namespace orvane {

namespace {

// The most data one request moves; the library reads firmware blocks of this size.
constexpr ULONG kRegisterRequestMaxBytes = 16384;
constexpr ULONGLONG kRegisterSpaceLow = 0xE000'0000ull;
constexpr ULONGLONG kAddressLowEnd = 0x1'0000'0000ull;

struct RegisterRequest {
  PIRP irp;
  SystemObject* sys;
  bool write;
  UCHAR* buffer;
  ULONG in;
  ULONG out;
};

// The header comes from user mode: every field is checked before the data area is touched.
NTSTATUS header_check(const OHCI_HEADER& header, ULONG length) {
  const ULONGLONG count = header.count;
  if (LONGLONG(count) > LONGLONG(length) - LONGLONG(kKovaOhciHeaderBytes))
    return STATUS_INVALID_PARAMETER;
  if (count % 4 != 0 || count > kRegisterRequestMaxBytes) return STATUS_INVALID_PARAMETER;
  if (header.address_hi != kKovaOffsetHigh) return STATUS_INVALID_PARAMETER;
  // Registers are whole quadlets.
  if (header.address_lo < kRegisterSpaceLow || header.address_lo % 4 != 0 ||
      header.address_lo + count > kAddressLowEnd)
    return STATUS_INVALID_PARAMETER;
  if (header.idx >= kDevices) return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

// The section table is the device's own, and `owner` changes only by compare-swap (this host's
// claim rests on it): a write that reaches either is refused. The owner word lies where the last
// pass found the global section. Byte offsets from the register base, in 64 bits.
bool write_allowed(const DEVICE_RECORD& record, const OHCI_HEADER& header) {
  const ULONGLONG first = ULONGLONG(header.address_lo) - kRegisterSpaceLow;
  const ULONGLONG end = first + header.count;
  if (first < 4ull * kKovaSectionsQuadlets) return false;
  if (record.sections[1] == 0) return true;  // no pass has read the sections yet
  const ULONGLONG owner = 4ull * record.sections[0] + kKovaGlobalOwner;
  return end <= owner || owner + 8 <= first;
}

NTSTATUS register_transfer(SystemObject& sys, const RegisterRequest& request) {
  OHCI_HEADER header;
  std::memcpy(&header, request.buffer, sizeof(header));
  NTSTATUS status = header_check(header, request.write ? request.in : request.out);
  if (!NT_SUCCESS(status)) return status;
  if (sys.device_count == 0) return STATUS_INVALID_PARAMETER;
  DEVICE_RECORD& record = sys.devices[header.idx];
  if (record.state == kDeviceStateRemoved) return STATUS_INVALID_PARAMETER;
  // A slot that never held a device has no one to talk to.
  if (record.target == nullptr) return STATUS_UNSUCCESSFUL;
  if (header.count == 0) return STATUS_SUCCESS;
  if (request.write && !write_allowed(record, header)) return STATUS_INVALID_PARAMETER;
  UCHAR* data = request.buffer + kKovaOhciHeaderBytes;
  const auto high = USHORT(header.address_hi);
  return request.write ? device_write(record, header.count, data, high, header.address_lo)
                       : device_read(record, header.count, data, high, header.address_lo);
}

void register_work(WorkItem* block, PVOID context) {
  auto* request = static_cast<RegisterRequest*>(context);
  SystemObject& sys = *request->sys;
  PIRP irp = request->irp;
  {
    kit::MutexGuard guard(*sys.dispatch_mutex);
    const NTSTATUS status = register_transfer(sys, *request);
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = status == STATUS_SUCCESS ? request->out : 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    ExFreePool(request);
  }
  InterlockedDecrement(&sys.register_requests);
  work_item_free(block);
}

NTSTATUS register_request_pend(SystemObject& sys, ControlRequest& control, bool write) {
  auto* request = static_cast<RegisterRequest*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(RegisterRequest), kDriverTag));
  if (request == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *request = RegisterRequest{control.irp, &sys, write, control.buffer, control.in, control.out};
  WorkItem* block = work_item_allocate(register_work, request);
  if (block == nullptr) {
    ExFreePool(request);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  IoMarkIrpPending(control.irp);
  control.irp->IoStatus.Information = 0;
  InterlockedIncrement(&sys.register_requests);
  work_item_queue(block);
  return STATUS_PENDING;
}

}  // namespace

NTSTATUS device_ohci_read(SystemObject& sys, ControlRequest& request) {
  return register_request_pend(sys, request, false);
}

NTSTATUS device_ohci_write(SystemObject& sys, ControlRequest& request) {
  return register_request_pend(sys, request, true);
}

}  // namespace orvane
