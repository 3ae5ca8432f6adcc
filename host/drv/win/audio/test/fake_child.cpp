// The fake bus and its scripted audio child (see fake_child.h).
#include "fake_child.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "kernel/pnp.h"

namespace orvane::audio_test {

namespace {

FakeChild* next_child = nullptr;

struct BusExtension {
  bool is_fdo;
  FakeChild* child;
  PDEVICE_OBJECT lower;  // FDO
  PDEVICE_OBJECT pdo;    // FDO: its child
};

BusExtension* ext(PDEVICE_OBJECT device) {
  return static_cast<BusExtension*>(device->DeviceExtension);
}

NTSTATUS finish(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

ULONG_PTR pool_text(const char16_t* text, size_t chars) {
  auto* copy = static_cast<char16_t*>(ExAllocatePoolWithTag(PagedPool, chars * 2, PoolTag("FkCh")));
  if (copy != nullptr) std::memcpy(copy, text, chars * 2);
  return reinterpret_cast<ULONG_PTR>(copy);
}

NTSTATUS pdo_query_id(PIRP irp) {
  static constexpr char16_t kId[] = u"OrvaneFirewire\\CompatibleAudio";
  static constexpr char16_t kIds[] = u"OrvaneFirewire\\CompatibleAudio\0";
  static constexpr char16_t kInstance[] = u"0";
  switch (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
      irp->IoStatus.Information = pool_text(kId, std::size(kId));
      break;
    case BusQueryHardwareIDs:
    case BusQueryCompatibleIDs:
      irp->IoStatus.Information = pool_text(kIds, std::size(kIds));
      break;
    case BusQueryInstanceID:
      irp->IoStatus.Information = pool_text(kInstance, std::size(kInstance));
      break;
    default:
      return finish(irp, irp->IoStatus.Status);
  }
  return finish(irp, irp->IoStatus.Information != 0 ? STATUS_SUCCESS
                                                     : STATUS_INSUFFICIENT_RESOURCES);
}

NTSTATUS pdo_dispatch(PDEVICE_OBJECT pdo, PIRP irp) {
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
          return pdo_query_id(irp);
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

NTSTATUS pass_down(PDEVICE_OBJECT fdo, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(ext(fdo)->lower, irp);
}

NTSTATUS fdo_dispatch(PDEVICE_OBJECT fdo, PIRP irp) {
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
          ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), PoolTag("FkCh")));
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

NTSTATUS bus_dispatch(PDEVICE_OBJECT device, PIRP irp) {
  return ext(device)->is_fdo ? fdo_dispatch(device, irp) : pdo_dispatch(device, irp);
}

NTSTATUS bus_add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT root_pdo) {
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

BOOLEAN KOVA_CLASS_CALL node_submit(PVOID context, PVOID tag, PVOID data, ULONG bytes) {
  auto* c = static_cast<FakeChild::Context*>(context);
  FakeChild& child = *c->child;
  KIRQL irql;
  KeAcquireSpinLock(&child.node_lock, &irql);
  const bool accepted = child.accept != 0;
  if (child.accept > 0) --child.accept;
  if (accepted) child.queue[c->direction].push_back({tag, data, bytes});
  KeReleaseSpinLock(&child.node_lock, irql);
  child.log({FakeChild::Call::Submit, c->direction, tag, bytes, FALSE, accepted ? tag : nullptr,
             KeGetCurrentIrql()});
  return accepted ? TRUE : FALSE;
}

PVOID KOVA_CLASS_CALL node_remove(PVOID context, PVOID tag) {
  auto* c = static_cast<FakeChild::Context*>(context);
  FakeChild& child = *c->child;
  PVOID removed = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&child.node_lock, &irql);
  std::deque<FakeChild::Queued>& q = child.queue[c->direction];
  for (auto it = q.begin(); it != q.end(); ++it) {
    if (tag != nullptr && it->tag != tag) continue;
    removed = it->tag;
    q.erase(it);
    break;
  }
  KeReleaseSpinLock(&child.node_lock, irql);
  child.log({FakeChild::Call::Remove, c->direction, tag, 0, FALSE, removed, KeGetCurrentIrql()});
  return removed;
}

void KOVA_CLASS_CALL node_run(PVOID context, BOOLEAN run) {
  auto* c = static_cast<FakeChild::Context*>(context);
  FakeChild& child = *c->child;
  KIRQL irql;
  KeAcquireSpinLock(&child.node_lock, &irql);
  child.run_flag[c->direction] = run != FALSE;
  KeReleaseSpinLock(&child.node_lock, irql);
  child.log({FakeChild::Call::Run, c->direction, nullptr, 0, run, nullptr, KeGetCurrentIrql()});
}

}  // namespace

std::vector<ChildRequest> FakeChild::take() {
  std::lock_guard guard(lock);
  return std::exchange(requests, {});
}

bool FakeChild::rate_registered(bool render) {
  KIRQL irql;
  KeAcquireSpinLock(&rate_lock, &irql);
  const bool registered = rate_changed[render ? 1 : 0] != nullptr;
  KeReleaseSpinLock(&rate_lock, irql);
  return registered;
}

void FakeChild::rate_change(ULONG hz) {
  KIRQL irql;
  KeAcquireSpinLock(&rate_lock, &irql);
  for (int d = 0; d < 2; ++d)
    if (rate_changed[d] != nullptr) rate_changed[d](rate_context[d], hz);
  KeReleaseSpinLock(&rate_lock, irql);
}

NTSTATUS FakeChild::answer(ULONG code, ULONG in, ULONG out, PVOID record,
                           ULONG_PTR* information) {
  const NTSTATUS status = answer_script(code, in, out, record, information);
  if (after_request) after_request(code, status);
  return status;
}

NTSTATUS FakeChild::answer_script(ULONG code, ULONG in, ULONG out, PVOID record,
                                  ULONG_PTR* information) {
  size_t bytes = 0;
  switch (code) {
    case kova::kIoctlVersionGet: bytes = sizeof(uint32_t); break;
    case kova::kIoctlChildKindGet: bytes = sizeof(CHILD_KIND); break;
    case kova::kIoctlWdmStreamInfoGet: bytes = sizeof(WDM_STREAM_INFO); break;
    case kova::kIoctlWdmStreamOpen: bytes = sizeof(WDM_STREAM); break;
    case kova::kIoctlWdmStreamClose:
    case kova::kIoctlWdmSpeakerConfigSet: bytes = sizeof(uint32_t); break;
    default: break;
  }
  {
    std::lock_guard guard(lock);
    const auto* begin = static_cast<const uint8_t*>(record);
    requests.push_back({code, in, out, record == nullptr ? std::vector<uint8_t>{}
                                                         : std::vector<uint8_t>(begin, begin + bytes)});
  }
  if (record == nullptr) return STATUS_INVALID_PARAMETER;
  *information = 0;
  switch (code) {
    case kova::kIoctlVersionGet:
      if (NT_SUCCESS(version_status)) std::memcpy(record, &version, sizeof(version));
      *information = sizeof(version);
      return version_status;
    case kova::kIoctlChildKindGet:
      if (NT_SUCCESS(kind_status)) std::memcpy(record, &kind, sizeof(kind));
      *information = out;
      return kind_status;
    case kova::kIoctlWdmStreamInfoGet: {
      WDM_STREAM_INFO info;
      std::memcpy(&info, record, sizeof(info));
      // A withdrawal (no callback) is always served, as the bus driver does.
      if (!NT_SUCCESS(info_status) && info.rate_changed != nullptr) return info_status;
      const int direction = info.render != 0 ? 1 : 0;
      KIRQL irql;
      KeAcquireSpinLock(&rate_lock, &irql);
      rate_changed[direction] = info.rate_changed;
      rate_context[direction] = info.context;
      KeReleaseSpinLock(&rate_lock, irql);
      WDM_STREAM_INFO answer = direction == 1 ? render_info : capture_info;
      answer.rate_changed = info.rate_changed;
      answer.context = info.context;
      answer.render = info.render;
      std::memcpy(record, &answer, sizeof(answer));
      *information = out;
      return STATUS_SUCCESS;
    }
    case kova::kIoctlWdmStreamOpen: {
      *information = out;
      if (!NT_SUCCESS(open_status)) return open_status;
      WDM_STREAM stream;
      std::memcpy(&stream, record, sizeof(stream));
      const int direction = stream.render != 0 ? 1 : 0;
      KIRQL irql;
      KeAcquireSpinLock(&node_lock, &irql);
      opened[direction] = stream;
      queue[direction].clear();
      KeReleaseSpinLock(&node_lock, irql);
      stream.submit = node_submit;
      stream.remove = node_remove;
      stream.run = node_run;
      stream.context = &contexts[direction];
      stream.reconfiguring = &reconfiguring;
      stream.rebuilding = &rebuilding;
      std::memcpy(record, &stream, sizeof(stream));
      return open_status;
    }
    case kova::kIoctlWdmStreamClose: {
      uint32_t direction = 0;
      std::memcpy(&direction, record, sizeof(direction));
      if (direction <= 1) {
        KIRQL irql;
        KeAcquireSpinLock(&node_lock, &irql);
        opened[direction] = {};
        KeReleaseSpinLock(&node_lock, irql);
      }
      return close_status;
    }
    case kova::kIoctlWdmSpeakerConfigSet: {
      uint32_t mask = 0;
      std::memcpy(&mask, record, sizeof(mask));
      if (on_speaker_set) on_speaker_set(mask);
      return speaker_status;
    }
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

void fake_child_use(FakeChild* child) {
  next_child = child;
  if (child != nullptr) {
    KeInitializeSpinLock(&child->rate_lock);
    KeInitializeSpinLock(&child->node_lock);
  }
}

void FakeChild::log(const NodeCall& call) {
  std::lock_guard guard(lock);
  node_calls.push_back(call);
}

std::vector<FakeChild::NodeCall> FakeChild::take_calls() {
  std::lock_guard guard(lock);
  return std::exchange(node_calls, {});
}

size_t FakeChild::queued(bool render) {
  KIRQL irql;
  KeAcquireSpinLock(&node_lock, &irql);
  const size_t n = queue[render ? 1 : 0].size();
  KeReleaseSpinLock(&node_lock, irql);
  return n;
}

bool FakeChild::running(bool render) {
  KIRQL irql;
  KeAcquireSpinLock(&node_lock, &irql);
  const bool on = run_flag[render ? 1 : 0];
  KeReleaseSpinLock(&node_lock, irql);
  return on;
}

bool FakeChild::complete_next(bool render, ULONG bytes, UCHAR fill) {
  const int d = render ? 1 : 0;
  KIRQL irql;
  KeAcquireSpinLock(&node_lock, &irql);
  if (queue[d].empty() || opened[d].completed == nullptr) {
    KeReleaseSpinLock(&node_lock, irql);
    return false;
  }
  const Queued next = queue[d].front();
  queue[d].pop_front();
  const ULONG moved = bytes == ~0u ? next.bytes : bytes;
  if (!render && next.data != nullptr) std::memset(next.data, fill, std::min(moved, next.bytes));
  opened[d].completed(opened[d].context, next.tag, moved);
  KeReleaseSpinLock(&node_lock, irql);
  return true;
}

void FakeChild::position(bool render, ULONG bytes) {
  const int d = render ? 1 : 0;
  KIRQL irql;
  KeAcquireSpinLock(&node_lock, &irql);
  if (opened[d].position != nullptr) opened[d].position(opened[d].context, bytes);
  KeReleaseSpinLock(&node_lock, irql);
}

NTSTATUS fake_bus_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (PDRIVER_DISPATCH& routine : driver->MajorFunction) routine = bus_dispatch;
  driver->DriverExtension->AddDevice = bus_add_device;
  return STATUS_SUCCESS;
}

}  // namespace orvane::audio_test
