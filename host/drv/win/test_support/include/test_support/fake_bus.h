// A fake bus driver with one child PDO, for the class drivers' tests. The bus creates the child
// when the PnP manager adds its root device, reports it as its only bus relation and deletes it
// with the bus; the child completes every PnP state change and answers the class-driver codes
// through `answer`, which each driver's fake scripts. Every request is recorded as it arrived.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/pnp.h"
#include "kernel/wdm.h"

namespace orvane::testing {

struct ChildRequest {
  ULONG code;
  ULONG in;
  ULONG out;
  std::vector<uint8_t> record;  // the record as it arrived
};

struct FakeBusChild {
  // `pool_tag` marks what the fake bus allocates, so a leak names the fake it came from.
  explicit FakeBusChild(ULONG tag) : pool_tag(tag) {}
  FakeBusChild(const FakeBusChild&) = delete;
  FakeBusChild& operator=(const FakeBusChild&) = delete;
  virtual ~FakeBusChild() = default;

  // The child's device ID, also its only hardware and compatible ID; asked at each query.
  virtual std::u16string_view device_id() const = 0;
  // Answers one internal device control request on the child; `*information` is what it returns.
  virtual NTSTATUS answer(ULONG code, ULONG in, ULONG out, PVOID record,
                          ULONG_PTR* information) = 0;

  // The requests since the last take.
  std::vector<ChildRequest> take() {
    std::lock_guard guard(lock);
    return std::exchange(requests, {});
  }

  const ULONG pool_tag;
  PDEVICE_OBJECT pdo = nullptr;
  std::mutex lock;
  std::vector<ChildRequest> requests;

 protected:
  // Records a request with the first `bytes` of its record (none when there is no record).
  void record_request(ULONG code, ULONG in, ULONG out, PVOID record, size_t bytes) {
    std::lock_guard guard(lock);
    const auto* begin = static_cast<const uint8_t*>(record);
    requests.push_back({code, in, out, record == nullptr ? std::vector<uint8_t>{}
                                                         : std::vector<uint8_t>(begin, begin + bytes)});
  }
};

namespace fake_bus_detail {

inline FakeBusChild* next_child = nullptr;

struct BusExtension {
  bool is_fdo;
  FakeBusChild* child;
  PDEVICE_OBJECT lower;  // FDO
  PDEVICE_OBJECT pdo;    // FDO: its child
};

inline BusExtension* ext(PDEVICE_OBJECT device) {
  return static_cast<BusExtension*>(device->DeviceExtension);
}

inline NTSTATUS finish(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// `text` in pool, with one terminator, or two for a multi-string.
inline ULONG_PTR pool_text(std::u16string_view text, bool multi, ULONG tag) {
  const size_t chars = text.size() + (multi ? 2 : 1);
  auto* copy = static_cast<char16_t*>(ExAllocatePoolWithTag(PagedPool, chars * 2, tag));
  if (copy == nullptr) return 0;
  std::memset(copy, 0, chars * 2);
  std::memcpy(copy, text.data(), text.size() * 2);
  return reinterpret_cast<ULONG_PTR>(copy);
}

inline NTSTATUS pdo_query_id(PDEVICE_OBJECT pdo, PIRP irp) {
  const FakeBusChild& child = *ext(pdo)->child;
  switch (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
      irp->IoStatus.Information = pool_text(child.device_id(), false, child.pool_tag);
      break;
    case BusQueryHardwareIDs:
    case BusQueryCompatibleIDs:
      irp->IoStatus.Information = pool_text(child.device_id(), true, child.pool_tag);
      break;
    case BusQueryInstanceID:
      irp->IoStatus.Information = pool_text(u"0", false, child.pool_tag);
      break;
    default:
      return finish(irp, irp->IoStatus.Status);
  }
  return finish(irp, irp->IoStatus.Information != 0 ? STATUS_SUCCESS
                                                     : STATUS_INSUFFICIENT_RESOURCES);
}

inline NTSTATUS pdo_dispatch(PDEVICE_OBJECT pdo, PIRP irp) {
  const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MajorFunction) {
    case IRP_MJ_INTERNAL_DEVICE_CONTROL: {
      ULONG_PTR information = 0;
      const NTSTATUS status = ext(pdo)->child->answer(
          stack->Parameters.DeviceIoControl.IoControlCode,
          stack->Parameters.DeviceIoControl.InputBufferLength,
          stack->Parameters.DeviceIoControl.OutputBufferLength,
          irp->AssociatedIrp.SystemBuffer, &information);
      irp->IoStatus.Information = information;
      return finish(irp, status);
    }
    case IRP_MJ_POWER:
      PoStartNextPowerIrp(irp);
      return finish(irp, STATUS_SUCCESS);
    case IRP_MJ_PNP:
      switch (stack->MinorFunction) {
        case IRP_MN_QUERY_ID:
          return pdo_query_id(pdo, irp);
        case IRP_MN_START_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_REMOVE_DEVICE:
          return finish(irp, STATUS_SUCCESS);
        default:
          return finish(irp, irp->IoStatus.Status);
      }
    default:
      return finish(irp, irp->IoStatus.Status);
  }
}

inline NTSTATUS pass_down(PDEVICE_OBJECT fdo, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(ext(fdo)->lower, irp);
}

inline NTSTATUS fdo_dispatch(PDEVICE_OBJECT fdo, PIRP irp) {
  const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MajorFunction == IRP_MJ_POWER) {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ext(fdo)->lower, irp);
  }
  if (stack->MajorFunction != IRP_MJ_PNP) return pass_down(fdo, irp);
  switch (stack->MinorFunction) {
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
      if (stack->Parameters.QueryDeviceRelations.Type != BusRelations) return pass_down(fdo, irp);
      auto* relations = static_cast<PDEVICE_RELATIONS>(
          ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), ext(fdo)->child->pool_tag));
      if (relations == nullptr) return finish(irp, STATUS_INSUFFICIENT_RESOURCES);
      relations->Count = 1;
      relations->Objects[0] = ext(fdo)->pdo;
      ObReferenceObject(ext(fdo)->pdo);
      irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return pass_down(fdo, irp);
    }
    case IRP_MN_REMOVE_DEVICE: {
      IoDeleteDevice(ext(fdo)->pdo);
      irp->IoStatus.Status = STATUS_SUCCESS;
      PDEVICE_OBJECT lower = ext(fdo)->lower;
      const NTSTATUS status = pass_down(fdo, irp);
      IoDetachDevice(lower);
      IoDeleteDevice(fdo);
      return status;
    }
    default:
      if (stack->MinorFunction <= IRP_MN_SURPRISE_REMOVAL) irp->IoStatus.Status = STATUS_SUCCESS;
      return pass_down(fdo, irp);
  }
}

inline NTSTATUS bus_dispatch(PDEVICE_OBJECT device, PIRP irp) {
  return ext(device)->is_fdo ? fdo_dispatch(device, irp) : pdo_dispatch(device, irp);
}

inline NTSTATUS bus_add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT root_pdo) {
  PDEVICE_OBJECT fdo = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(BusExtension), nullptr,
                                   FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  status = IoCreateDevice(driver, sizeof(BusExtension), nullptr, FILE_DEVICE_BUS_EXTENDER,
                          FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(fdo);
    return status;
  }
  *ext(pdo) = {false, next_child, nullptr, nullptr};
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  next_child->pdo = pdo;
  *ext(fdo) = {true, next_child, IoAttachDeviceToDeviceStack(fdo, root_pdo), pdo};
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

}  // namespace fake_bus_detail

// The child the next fake bus creates; set before the bus's root device is added.
inline void fake_bus_use(FakeBusChild* child) { fake_bus_detail::next_child = child; }

inline NTSTATUS fake_bus_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (PDRIVER_DISPATCH& routine : driver->MajorFunction) routine = fake_bus_detail::bus_dispatch;
  driver->DriverExtension->AddDevice = fake_bus_detail::bus_add_device;
  return STATUS_SUCCESS;
}

}  // namespace orvane::testing
