// The PnP IRPs the PnP manager sends. Every one is built the same way: status preset to
// STATUS_NOT_SUPPORTED (a stack that ignores a minor code leaves it so), sent to the top of the
// stack, waited for when pended (a driver that neither pends nor completes it is a verifier stop),
// freed by us (the completion routine stops the completion walk).
#include <cstring>
#include <string>

#include "io_private.h"
#include "pnp_private.h"

namespace kern {

namespace {

NTSTATUS on_pnp_irp_done(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS send_pnp_irp(PDEVICE_OBJECT device, UCHAR minor,
                      const std::function<void(PIO_STACK_LOCATION)>& setup,
                      ULONG_PTR* information) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    verifier_stop("PnP IRP (minor 0x%02x) sent above PASSIVE_LEVEL", unsigned(minor));
  if (information) *information = 0;
  // A bus driver that deleted a PDO the PnP manager still holds (it must wait for the final
  // REMOVE) would otherwise see its requests land on a dead object.
  if (device->DeviceObjectExtension->deleted)
    verifier_stop("PnP IRP (minor 0x%02x) to device %p, which its driver already deleted",
                  unsigned(minor), static_cast<void*>(device));
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (irp == nullptr) {
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  irp->IoStatus.Information = 0;
  irp->RequestorMode = KernelMode;
  irp->Tail.Overlay.Thread = KeGetCurrentThread();
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  std::memset(&stack->Parameters, 0, sizeof stack->Parameters);
  stack->MajorFunction = IRP_MJ_PNP;
  stack->MinorFunction = minor;
  if (setup) setup(stack);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, on_pnp_irp_done, &done, TRUE, TRUE, TRUE);
  const NTSTATUS returned = IoCallDriver(top, irp);
  if (returned == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  } else if (KeReadStateEvent(&done) == 0) {
    // Freeing it now would leave the driver a dangling IRP to complete later.
    const UNICODE_STRING& name = top->DriverObject->DriverName;
    verifier_stop(
        "driver %s returned 0x%08X for PnP minor 0x%02x without completing the IRP (or returning "
        "STATUS_PENDING)",
        std::string(name.Buffer, name.Buffer + name.Length / sizeof(WCHAR)).c_str(),
        unsigned(returned), unsigned(minor));
  }
  const NTSTATUS status = irp->IoStatus.Status;
  if (information) *information = irp->IoStatus.Information;
  IoFreeIrp(irp);
  ObDereferenceObject(top);
  return status;
}

NTSTATUS query_id(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type, std::vector<std::u16string>* out) {
  out->clear();
  ULONG_PTR info = 0;
  const NTSTATUS status = send_pnp_irp(
      pdo, IRP_MN_QUERY_ID, [&](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = type; },
      &info);
  auto* text = reinterpret_cast<PWSTR>(info);
  if (!NT_SUCCESS(status) || text == nullptr) {
    if (text) ExFreePool(text);
    return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  }
  if (type == BusQueryHardwareIDs || type == BusQueryCompatibleIDs)
    *out = parse_multi_sz(text);
  else
    out->emplace_back(text);
  ExFreePool(text);
  return STATUS_SUCCESS;
}

NTSTATUS query_text(PDEVICE_OBJECT pdo, DEVICE_TEXT_TYPE type, std::u16string* out) {
  out->clear();
  ULONG_PTR info = 0;
  const NTSTATUS status = send_pnp_irp(
      pdo, IRP_MN_QUERY_DEVICE_TEXT,
      [&](PIO_STACK_LOCATION s) {
        s->Parameters.QueryDeviceText.DeviceTextType = type;
        s->Parameters.QueryDeviceText.LocaleId = 0x409;
      },
      &info);
  auto* text = reinterpret_cast<PWSTR>(info);
  if (NT_SUCCESS(status) && text) *out = text;
  if (text) ExFreePool(text);
  return NT_SUCCESS(status) && text == nullptr ? STATUS_UNSUCCESSFUL : status;
}

NTSTATUS query_capabilities(PDEVICE_OBJECT pdo, DEVICE_CAPABILITIES* caps) {
  std::memset(caps, 0, sizeof *caps);
  caps->Size = sizeof *caps;
  caps->Version = 1;
  caps->Address = 0xFFFFFFFF;
  caps->UINumber = 0xFFFFFFFF;
  return send_pnp_irp(
      pdo, IRP_MN_QUERY_CAPABILITIES,
      [&](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = caps; }, nullptr);
}

NTSTATUS query_bus_information(PDEVICE_OBJECT pdo, PNP_BUS_INFORMATION* out) {
  ULONG_PTR info = 0;
  const NTSTATUS status = send_pnp_irp(pdo, IRP_MN_QUERY_BUS_INFORMATION, {}, &info);
  auto* bus = reinterpret_cast<PPNP_BUS_INFORMATION>(info);
  if (NT_SUCCESS(status) && bus) *out = *bus;
  if (bus) ExFreePool(bus);
  return NT_SUCCESS(status) && bus == nullptr ? STATUS_UNSUCCESSFUL : status;
}

NTSTATUS query_bus_relations(PDEVICE_OBJECT pdo, std::vector<PDEVICE_OBJECT>* out) {
  out->clear();
  ULONG_PTR info = 0;
  const NTSTATUS status = send_pnp_irp(
      pdo, IRP_MN_QUERY_DEVICE_RELATIONS,
      [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = BusRelations; }, &info);
  auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(info);
  if (!NT_SUCCESS(status)) {
    if (relations)
      verifier_stop("QUERY_DEVICE_RELATIONS failed with 0x%08x but returned a list",
                    unsigned(status));
    return status;
  }
  if (relations) {
    out->assign(relations->Objects, relations->Objects + relations->Count);
    ExFreePool(relations);
  }
  return STATUS_SUCCESS;
}

}  // namespace kern
