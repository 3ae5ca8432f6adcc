#include "FirewireDevice.h"

#include <cstring>

#include "Bus1394.h"
#include "ConfigDispatchLock.h"
#include "ControlDevice.h"
#include "DeviceTable.h"
#include "DriverPoolTag.h"
#include "FirewireDriver.h"
#include "Interface.h"
#include "IsochStreams.h"
#include "WorkItem.h"
#include "kernel/pnp.h"
#include "kit/Mutex.h"

namespace orvane {

FirewireDevice::FirewireDevice(PDEVICE_OBJECT self, FirewireDriver& driver, ControlDevice& control,
                               ULONG instance)
    : kit::PnpDevice(self), instance_(instance), control_(&control), driver_(&driver) {}

SystemObject& FirewireDevice::sys() {
  return control_->sys();
}

NTSTATUS FirewireDevice::construct(PDEVICE_OBJECT pdo) {
  NTSTATUS status = attach(pdo);
  if (!NT_SUCCESS(status)) return status;
  kit::UnicodeString reference = kit::UnicodeString::format("%u", unsigned(instance_));
  if (!NT_SUCCESS(reference.status())) return reference.status();
  UNICODE_STRING link{0, 0, nullptr};
  status = IoRegisterDeviceInterface(pdo, &device_interface_guid(), reference.ptr(), &link);
  if (!NT_SUCCESS(status)) return status;
  status = interface_link_.assign(kit::UnicodeView(link));
  RtlFreeUnicodeString(&link);
  return status;
}

// The interface is visible only while the device works: enabled after a successful start,
// disabled at surprise removal and at removal.
void FirewireDevice::set_interface(bool enabled) {
  if (interface_link_.empty() || interface_enabled_ == enabled) return;
  if (NT_SUCCESS(IoSetDeviceInterfaceState(interface_link_.ptr(), enabled ? TRUE : FALSE)))
    interface_enabled_ = enabled;
}

// ---- requests other than PnP -------------------------------------------------------------------

NTSTATUS FirewireDevice::Create(PIRP irp) {
  return complete(irp, STATUS_SUCCESS, 0);
}
NTSTATUS FirewireDevice::Close(PIRP irp) {
  return complete(irp, STATUS_SUCCESS, 0);
}
NTSTATUS FirewireDevice::Cleanup(PIRP irp) {
  return complete(irp, STATUS_SUCCESS, 0);
}
NTSTATUS FirewireDevice::DeviceControl(PIRP irp) {
  return complete(irp, STATUS_INVALID_PARAMETER, 0);
}
NTSTATUS FirewireDevice::InternalDeviceControl(PIRP irp) {
  return complete(irp, STATUS_INVALID_PARAMETER, 0);
}

// ---- PnP ---------------------------------------------------------------------------------------

NTSTATUS FirewireDevice::OnStartDevice(PIRP irp) {
  irp->IoStatus.Information = 0;
  ULONG generation = 0;
  NTSTATUS status = bus_generation(lower_device(), &generation);
  __atomic_store_n(&generation_, generation, __ATOMIC_RELEASE);
  if (!NT_SUCCESS(status)) return status;
  // The device's own slot goes in, so a stop and start keeps it (5 when it has none yet).
  status = driver_->services().device_arrival(sys(), lower_device(), &slot_,
                                              driver_->registry_path().ptr(), pdo(), &generation_);
  if (NT_SUCCESS(status)) set_interface(true);
  return status;
}

NTSTATUS FirewireDevice::OnStopDevice(PIRP) {
  return STATUS_SUCCESS;
}

NTSTATUS FirewireDevice::OnQueryRemoveDevice(PIRP) {
  const ULONG slot = slot_;
  driver_->children().for_each([slot](CHILD_EXTENSION& child) {
    if (child.device_slot == slot && !child_present(child)) child.removed = 1;
  });
  SystemObject& s = sys();
  // Nothing to give back (no slot, or a device that is not active) is no reason to refuse.
  NTSTATUS status = STATUS_SUCCESS;
  if (slot < kDevices && s.devices[slot].target != nullptr &&
      s.devices[slot].state == kDeviceStateActive)
    status = driver_->services().owner_release(s, slot);
  if (NT_SUCCESS(status)) driver_->services().client_event_set(s, kBusNotificationDeviceRemoved);
  return status;
}

// The owner word was given back at the query; claim it again and rebuild.
NTSTATUS FirewireDevice::OnCancelRemoveDevice(PIRP) {
  if (slot_ < kDevices) {
    SystemObject& s = sys();
    ConfigDispatchLock lock(s);
    driver_->services().claim_rearm(s, slot_);
  }
  return STATUS_SUCCESS;
}

NTSTATUS FirewireDevice::OnSurpriseRemoval(PIRP) {
  set_interface(false);
  // A device unplugged before its start registered it has nothing to take down.
  if (slot_ >= kDevices) return STATUS_SUCCESS;
  SystemObject& s = sys();
  DriverServices& services = driver_->services();
  ConfigDispatchLock lock(s);
  shared_store(s.surprise_removals, s.surprise_removals + 1);
  surprise_counted_ = true;
  isoch_streams_quiesce(s);
  // Marked first: the device's streams go now even when the bus driver refuses to stop them.
  s.devices[slot_].state = kDeviceStateRemoved;
  services.streams_stop_all(s);
  services.streams_flush_staging(s);
  delay(kOneSecond / 4);
  services.streams_destroy_all(s);
  s.children_rebuild = 1;
  // The control device's pin would hold REMOVE back for as long as any client keeps it open.
  device_handles_release(s, s.devices[slot_]);
  services.asio_reset_request(s);
  services.client_ready_clear(s);
  s.removal_pending = 1;
  services.client_event_set(s, kBusNotificationDeviceRemoved);
  return STATUS_SUCCESS;
}

void FirewireDevice::OnRemoveDevice(PIRP) {
  set_interface(false);
  {
    SystemObject& s = sys();
    ConfigDispatchLock lock(s);
    if (slot_ < kDevices) driver_->services().device_removal(s, slot_);
    // Only the device that counted a surprise removal takes it back.
    if (surprise_counted_ && s.surprise_removals > 0)
      shared_store(s.surprise_removals, s.surprise_removals - 1);
    surprise_counted_ = false;
  }
  driver_->device_gone();
  {
    kit::MutexGuard guard(driver_->lifetime_lock());
    driver_->control_destroy_if_idle();
  }
  control_ = nullptr;
  delay(kOneSecond / 5);
}

// Reports this device's wanted children on top of the relations already in the request.
// Membership is decided under the child list's lock; the list is allocated outside it.
NTSTATUS FirewireDevice::bus_relations(PIRP irp) {
  const ULONG slot = slot_;
  auto* old_list = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
  const ULONG old_count = old_list ? old_list->Count : 0;
  for (;;) {
    ULONG wanted = 0;
    driver_->children().for_each([&](CHILD_EXTENSION& child) {
      if (child.device_slot == slot && child_present(child)) ++wanted;
    });
    const ULONG capacity = old_count + wanted;
    const size_t bytes = offsetof(DEVICE_RELATIONS, Objects) +
                         sizeof(PDEVICE_OBJECT) * (capacity > 0 ? capacity : 1);
    auto* list =
        static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, bytes, kDriverTag));
    if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    list->Count = 0;
    for (ULONG i = 0; i < old_count; ++i) list->Objects[list->Count++] = old_list->Objects[i];
    bool fits = true;
    driver_->children().for_each([&](CHILD_EXTENSION& child) {
      if (child.device_slot != slot) return;
      if (!child_present(child)) {
        child.removed = 1;
        return;
      }
      if (list->Count == capacity) {
        fits = false;
        return;
      }
      child.reported = 1;
      list->Objects[list->Count++] = child.pdo;
    });
    if (!fits) {  // a child arrived between counting and filling: count again
      ExFreePool(list);
      continue;
    }
    for (ULONG i = old_count; i < list->Count; ++i) ObReferenceObject(list->Objects[i]);
    if (old_list) ExFreePool(old_list);
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(list);
    return STATUS_SUCCESS;
  }
}

NTSTATUS FirewireDevice::OnQueryDeviceRelations(PIRP irp) {
  if (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type != BusRelations)
    return STATUS_NOT_SUPPORTED;
  return bus_relations(irp);
}

// ---- bus reset ---------------------------------------------------------------------------------

struct BusResetWork {
  DriverServices* services;
  SystemObject* sys;
};

void FirewireDevice::bus_reset_work(WorkItem* block, PVOID context) {
  auto* work = static_cast<BusResetWork*>(context);
  work->services->bus_reset_followup(*work->sys);
  // Counted like the notification work, so the control device outlives it.
  InterlockedDecrement(&work->sys->notification_work_outstanding);
  ExFreePool(work);
  work_item_free(block);
}

NTSTATUS FirewireDevice::OnPnpOther(UCHAR minor, PIRP irp) {
  if (minor == IRP_MN_BUS_RESET && control_ != nullptr) {
    // Bus resets may reach the stack on more than one thread, and register access reads the
    // word without a lock.
    ULONG generation = 0;
    if (NT_SUCCESS(bus_generation(lower_device(), &generation)))
      __atomic_store_n(&generation_, generation, __ATOMIC_RELEASE);
    auto* work = static_cast<BusResetWork*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(BusResetWork), kDriverTag));
    if (work != nullptr) {
      work->services = &driver_->services();
      work->sys = &sys();
      InterlockedIncrement(&work->sys->notification_work_outstanding);
      if (!work_item_post(bus_reset_work, work)) {
        InterlockedDecrement(&work->sys->notification_work_outstanding);
        ExFreePool(work);
      }
    }
  }
  return pass_down(irp);
}

}  // namespace orvane
