// The fake bus and its scripted MIDI child (see fake_child.h).
#include "fake_child.h"

#include <cstring>
#include <utility>

#include "kernel/pnp.h"

namespace orvane::midi_test {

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

ULONG_PTR pool_text(std::u16string_view text, bool multi) {
  const size_t chars = text.size() + (multi ? 2 : 1);
  auto* copy = static_cast<char16_t*>(ExAllocatePoolWithTag(PagedPool, chars * 2, PoolTag("FkMi")));
  if (copy == nullptr) return 0;
  std::memset(copy, 0, chars * 2);
  std::memcpy(copy, text.data(), text.size() * 2);
  return reinterpret_cast<ULONG_PTR>(copy);
}

NTSTATUS pdo_query_id(PDEVICE_OBJECT pdo, PIRP irp) {
  const std::u16string_view id =
      ext(pdo)->child->output ? u"OrvaneFirewire\\MidiOut" : u"OrvaneFirewire\\MidiIn";
  switch (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
      irp->IoStatus.Information = pool_text(id, false);
      break;
    case BusQueryHardwareIDs:
    case BusQueryCompatibleIDs:
      irp->IoStatus.Information = pool_text(id, true);
      break;
    case BusQueryInstanceID:
      irp->IoStatus.Information = pool_text(u"0", false);
      break;
    default:
      return finish(irp, irp->IoStatus.Status);
  }
  return finish(irp, irp->IoStatus.Information != 0 ? STATUS_SUCCESS
                                                     : STATUS_INSUFFICIENT_RESOURCES);
}

FakeChild* child_of_context(PVOID bus_context) { return static_cast<FakeChild*>(bus_context); }

void KOVA_CLASS_CALL fake_transmit(PVOID bus_context, ULONG device_slot, ULONG section_entry,
                                   ULONG port, const UCHAR* bytes, ULONG* count, ULONG time_lo,
                                   ULONG time_hi) {
  FakeChild* child = child_of_context(bus_context);
  const ULONG offered = *count;
  {
    std::lock_guard guard(child->lock);
    child->transmits.push_back({device_slot, section_entry, port,
                                std::vector<uint8_t>(bytes, bytes + offered),
                                ULONGLONG(time_hi) << 32 | time_lo,
                                LONGLONG(KeQueryInterruptTime()), KeGetCurrentIrql()});
  }
  if (child->transmit_script.leave_count) return;
  if (offered > child->transmit_script.accept) *count = child->transmit_script.accept;
}

void KOVA_CLASS_CALL fake_port_enable(PVOID bus_context, ULONG, ULONG section_entry, ULONG port,
                                      BOOLEAN enable) {
  FakeChild* child = child_of_context(bus_context);
  std::lock_guard guard(child->lock);
  child->enables.push_back({section_entry, port, enable != FALSE, KeGetCurrentIrql()});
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
          ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), PoolTag("FkMi")));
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

template <typename T>
void record_out(PVOID record, const T& value, ULONG_PTR* information) {
  std::memcpy(record, &value, sizeof(value));
  *information = sizeof(value);
}

}  // namespace

std::vector<ChildRequest> FakeChild::take() {
  std::lock_guard guard(lock);
  return std::exchange(requests, {});
}

std::vector<TransmitCall> FakeChild::take_transmits() {
  std::lock_guard guard(lock);
  return std::exchange(transmits, {});
}

std::vector<EnableCall> FakeChild::take_enables() {
  std::lock_guard guard(lock);
  return std::exchange(enables, {});
}

PVOID FakeChild::input_context(ULONG port) {
  KIRQL irql;
  KeAcquireSpinLock(&input_lock, &irql);
  const PVOID context = port < kVESK_KOVA_MIDI_PORTS ? contexts[port] : nullptr;
  KeReleaseSpinLock(&input_lock, irql);
  return context;
}

bool FakeChild::input(ULONG port, UCHAR byte, ULONGLONG ticks) {
  KIRQL irql;
  KeAcquireSpinLock(&input_lock, &irql);
  const bool delivered =
      port < kVESK_KOVA_MIDI_PORTS && input_callback != nullptr && contexts[port] != nullptr;
  if (delivered) input_callback(contexts[port], byte, ULONG(ticks), ULONG(ticks >> 32));
  KeReleaseSpinLock(&input_lock, irql);
  return delivered;
}

NTSTATUS FakeChild::answer(ULONG code, ULONG in, ULONG out, PVOID record,
                           ULONG_PTR* information) {
  size_t bytes = 0;
  switch (code) {
    case kova::kIoctlVersionGet: bytes = sizeof(uint32_t); break;
    case kova::kIoctlChildKindGet: bytes = sizeof(CHILD_KIND); break;
    case kova::kIoctlChildFeaturesGet: bytes = sizeof(CHILD_FEATURES); break;
    case kova::kIoctlMidiPortsGet: bytes = 0; break;
    case kova::kIoctlMidiInputSet: bytes = sizeof(MIDI_INPUT); break;
    default: break;
  }
  {
    std::lock_guard guard(lock);
    const auto* begin = static_cast<const uint8_t*>(record);
    requests.push_back({code, in, out, record == nullptr || in == 0
                                           ? std::vector<uint8_t>{}
                                           : std::vector<uint8_t>(begin, begin + bytes)});
  }
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  *information = 0;
  if (record != nullptr) {
    switch (code) {
      case kova::kIoctlVersionGet:
        status = version_status;
        if (NT_SUCCESS(status)) record_out(record, version, information);
        break;
      case kova::kIoctlChildKindGet: {
        status = kind_status;
        const uint32_t kind = kind_override != 0 ? kind_override
                              : output           ? kVESK_KOVA_NODE_MIDI_OUT
                                                 : kVESK_KOVA_NODE_MIDI_IN;
        if (NT_SUCCESS(status)) record_out(record, CHILD_KIND{kind, 0}, information);
        break;
      }
      case kova::kIoctlChildFeaturesGet:
        status = features_status;
        if (NT_SUCCESS(status)) record_out(record, features, information);
        break;
      case kova::kIoctlMidiPortsGet: {
        status = ports_status;
        if (!NT_SUCCESS(status) || out < sizeof(MIDI_PORTS)) break;
        MIDI_PORTS ports{};
        ports.count = port_count;
        for (ULONG p = 0; p < kVESK_KOVA_MIDI_PORTS; ++p)
          ports.ports[p] = {kFakeSectionEntry, p, 0};
        ports.transmit = fake_transmit;
        ports.port_enable = no_port_enable ? nullptr : fake_port_enable;
        ports.device_slot = kFakeDeviceSlot;
        ports.model = model;
        ports.bus_context = this;
        ports.serial = serial;
        ports.model_instance = model_instance;
        record_out(record, ports, information);
        break;
      }
      case kova::kIoctlMidiInputSet: {
        MIDI_INPUT input;
        std::memcpy(&input, record, sizeof(input));
        if (in < sizeof(input) || input.port >= port_count) break;
        if (input.midi_input != nullptr && !NT_SUCCESS(input_status)) {
          status = input_status;
          break;
        }
        KIRQL irql;
        KeAcquireSpinLock(&input_lock, &irql);
        if (input.midi_input != nullptr) input_callback = input.midi_input;
        contexts[input.port] = input.midi_input != nullptr ? input.context : nullptr;
        KeReleaseSpinLock(&input_lock, irql);
        status = STATUS_SUCCESS;
        break;
      }
      default:
        break;
    }
  }
  if (after_request) after_request(code, status);
  return status;
}

void fake_child_use(FakeChild* child) {
  next_child = child;
  if (child != nullptr) KeInitializeSpinLock(&child->input_lock);
}

NTSTATUS fake_bus_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (PDRIVER_DISPATCH& routine : driver->MajorFunction) routine = bus_dispatch;
  driver->DriverExtension->AddDevice = bus_add_device;
  return STATUS_SUCCESS;
}

}  // namespace orvane::midi_test
