// A child node as a PDO: the dispatch by major code, the PnP state machine and power. A child
// has no lower driver, so every request ends here.
#include "ChildRequests.h"
#include "Children.h"
#include "FirewireDriver.h"
#include "kernel/pnp.h"

namespace orvane {

namespace {

NTSTATUS complete(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

void state_enter(CHILD_EXTENSION& child, ULONG state) {
  child.previous_pnp_state = child.pnp_state;
  child.pnp_state = state;
}

void state_cancel(CHILD_EXTENSION& child, ULONG pending) {
  if (child.pnp_state == pending) child.pnp_state = child.previous_pnp_state;
}

// The PnP manager lets go of the child after this REMOVE only when its parent stopped reporting
// it; a child it still holds stays (NotStarted while wanted, Deleted once dropped) until then.
NTSTATUS child_remove(FirewireDriver& driver, CHILD_EXTENSION& child, PIRP irp) {
  child_registrations_clear(driver, child);
  if (child.removed) {
    state_enter(child, kChildStateDeleted);
    const bool unlinked = driver.children().remove(child);
    PDEVICE_OBJECT pdo = child.pdo;
    complete(irp, STATUS_SUCCESS);
    if (unlinked) {
      IoDeleteDevice(pdo);
      // The control device waited for its last child too.
      if (driver.children().empty()) driver.control_destroy_later();
    }
    return STATUS_SUCCESS;
  }
  state_enter(child, child_present(child) ? kChildStateNotStarted : kChildStateDeleted);
  return complete(irp, STATUS_SUCCESS);
}

NTSTATUS child_pnp(FirewireDriver& driver, CHILD_EXTENSION& child, PIRP irp) {
  NTSTATUS status = STATUS_SUCCESS;
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
      state_enter(child, kChildStateStarted);
      child.device_power_state = PowerDeviceD0;
      break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
      state_enter(child, kChildStateRemovePending);
      break;
    case IRP_MN_REMOVE_DEVICE:
      return child_remove(driver, child, irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      state_cancel(child, kChildStateRemovePending);
      break;
    case IRP_MN_STOP_DEVICE:
      // The class driver's miniports and adapter end here: nothing may call them afterwards.
      child_registrations_clear(driver, child);
      state_enter(child, kChildStateStopped);
      break;
    case IRP_MN_QUERY_STOP_DEVICE:
      state_enter(child, kChildStateStopPending);
      break;
    case IRP_MN_CANCEL_STOP_DEVICE:
      state_cancel(child, kChildStateStopPending);
      break;
    case IRP_MN_SURPRISE_REMOVAL:
      child_registrations_clear(driver, child);
      state_enter(child, kChildStateSurpriseRemoved);
      break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      status = child_target_relation(child, irp);
      break;
    case IRP_MN_QUERY_CAPABILITIES:
      status = child_capabilities(child, irp);
      break;
    case IRP_MN_QUERY_DEVICE_TEXT:
      status = child_text(child, irp);
      break;
    case IRP_MN_QUERY_ID:
      status = child_ids(child, irp);
      break;
    case IRP_MN_QUERY_BUS_INFORMATION:
      status = child_bus_information(irp);
      break;
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
      status = STATUS_UNSUCCESSFUL;  // no paging, hibernation or dump files on a child
      break;
    default:
      status = irp->IoStatus.Status;
      break;
  }
  return complete(irp, status);
}

NTSTATUS child_power(CHILD_EXTENSION& child, PIRP irp) {
  const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = irp->IoStatus.Status;
  switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
      if (stack->Parameters.Power.Type == SystemPowerState) {
        child.system_power_state = stack->Parameters.Power.State.SystemState;
        status = STATUS_SUCCESS;
      } else if (stack->Parameters.Power.Type == DevicePowerState) {
        PoSetPowerState(child.pdo, DevicePowerState, stack->Parameters.Power.State);
        child.device_power_state = stack->Parameters.Power.State.DeviceState;
        status = STATUS_SUCCESS;
      }
      break;
    case IRP_MN_QUERY_POWER:
      status = STATUS_SUCCESS;
      break;
    default:
      break;
  }
  PoStartNextPowerIrp(irp);
  return complete(irp, status);
}

}  // namespace

NTSTATUS child_dispatch(FirewireDriver& driver, PDEVICE_OBJECT device, PIRP irp) {
  CHILD_EXTENSION& child = *static_cast<CHILD_EXTENSION*>(device->DeviceExtension);
  const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const UCHAR major = stack->MajorFunction;
  // The final REMOVE of a child that already had one while the PnP manager still held it.
  const bool final_remove =
      major == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_REMOVE_DEVICE && child.removed;
  if (child.pnp_state == kChildStateDeleted && !final_remove) {
    if (major == IRP_MJ_POWER) PoStartNextPowerIrp(irp);
    return complete(irp, STATUS_DELETE_PENDING);
  }
  switch (major) {
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
      // A class driver that lets go of its rate callback must be heard on a dropped child too.
      if (!child_present(child) && !child_rate_withdrawal(child, stack, irp)) {
        irp->IoStatus.Information = 0;
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
      }
      return child_internal_control(driver, child, irp);
    case IRP_MJ_POWER:
      return child_power(child, irp);
    case IRP_MJ_PNP:
      return child_pnp(driver, child, irp);
    default:
      return complete(irp, irp->IoStatus.Status);
  }
}

NTSTATUS child_internal_control(FirewireDriver& driver, CHILD_EXTENSION& child, PIRP irp) {
  const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG_PTR information = 0;
  const NTSTATUS status =
      child_request(driver, child, stack->Parameters.DeviceIoControl.IoControlCode,
                    stack->Parameters.DeviceIoControl.OutputBufferLength,
                    irp->AssociatedIrp.SystemBuffer, &information);
  irp->IoStatus.Information = information;
  return complete(irp, status);
}

}  // namespace orvane
