/*
 * Implements the control device that user-mode clients open. initialize allocates and zero-fills
 * the nonpaged system object, then sets up its mutexes, WDM client records, spin locks, reset
 * timer and DPC; the destructor waits for engine work before freeing them. The first successful
 * open pins each usable device by opening its device interface with a kernel handle, under the
 * dispatch mutex that also guards open_count. Cleanup reports the closing file to the driver
 * services. The last Close moves the pin handles into a HandleRelease block, which a counted work
 * item closes, and may ask the driver to destroy the control device later.
 */
#include "ControlDevice.h"

#include <cstring>

#include "DriverPoolTag.h"
#include "Engines.h"
#include "FirewireDriver.h"
#include "Interface.h"
#include "WorkItem.h"
#include "kernel/pnp.h"
#include "kit/Mutex.h"
#include "kova/interface.h"
#include "kova/registers.h"

namespace orvane {

namespace {

// Built at compile time from the kova::kDeviceInterface fields; pin_devices looks up interfaces
// with it, and device_interface_guid hands it to the function devices that register the interface.
constexpr GUID kInterfaceGuid = {
    kova::kDeviceInterface.data1,
    kova::kDeviceInterface.data2,
    kova::kDeviceInterface.data3,
    {kova::kDeviceInterface.data4[0], kova::kDeviceInterface.data4[1],
     kova::kDeviceInterface.data4[2], kova::kDeviceInterface.data4[3],
     kova::kDeviceInterface.data4[4], kova::kDeviceInterface.data4[5],
     kova::kDeviceInterface.data4[6], kova::kDeviceInterface.data4[7]}};

// Handed from the last close to the work item that lets go of the pins.
struct HandleRelease {
  ULONG device_count;
  // One entry per device slot, null where no pin was taken; the work item and the fallback in
  // Close both close each non-null entry.
  HANDLE handles[kDevices];
  // Lets the work item decrement notification_work_outstanding after the handles are closed.
  SystemObject* sys;
};

// The reset timer fired: every open ASIO client hears of the reset once.
void reset_dpc(PKDPC, PVOID context, PVOID, PVOID) {
  SystemObject& s = static_cast<ControlDevice*>(context)->sys();
  // The exchange reads and clears the flag in one step, so one DPC run handles a pending reset; a
  // zero flag means there is nothing to report.
  if (InterlockedExchange(reinterpret_cast<volatile LONG*>(&s.reset_pending), 0) == 0) return;
  // Under each client's lock: a session that ends releases its events under the same lock.
  for (ULONG k = 0; k < kClients; ++k) {
    KSpinLockGuard guard(s.asio_locks[k].lock);
    const ASIO_CLIENT& client = s.asio[k];
    // A client is signalled only when it has a file, is open and has a reset event.
    if (client.file != nullptr && client.open && client.reset_event != nullptr)
      KeSetEvent(client.reset_event, IO_NO_INCREMENT, FALSE);
  }
}

}  // namespace

const GUID& device_interface_guid() {
  return kInterfaceGuid;
}

NTSTATUS ControlDevice::initialize() {
  sys_ = static_cast<SystemObject*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(SystemObject), kDriverTag));
  if (sys_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // After the fill, every pointer, counter and flag starts null or zero until the lines below set
  // it.
  std::memset(sys_, 0, sizeof(SystemObject));
  SystemObject& s = *sys_;
  s.table_mutex = kit::Mutex::create(kLevelTable);
  s.dispatch_mutex = kit::Mutex::create(kLevelDispatch);
  s.config_mutex = kit::Mutex::create(kLevelConfig);
  for (auto** client : {&s.wdm_capture, &s.wdm_render, &s.wdm_ac3}) {
    *client = static_cast<WDM_CLIENT*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(WDM_CLIENT), kDriverTag));
    // A failed allocation leaves the pointer null, and the check below catches it.
    if (*client) std::memset(*client, 0, sizeof(WDM_CLIENT));
  }
  // Anything already allocated is left in place; sys_ is already set, so the destructor frees the
  // non-null pieces.
  if (!s.table_mutex || !s.dispatch_mutex || !s.config_mutex || !s.wdm_capture || !s.wdm_render ||
      !s.wdm_ac3)
    return STATUS_INSUFFICIENT_RESOURCES;
  s.services = &driver_.services();
  s.driver = &driver_;
  s.talk_lists = 3;
  s.listen_lists = 3;
  s.listen_packets_per_list = 14;
  s.history_capacity = kHistoryCapacity;
  s.master_slot = kSlotNone;
  s.ac3_slot = kSlotNone;
  s.rate_caps = kVESK_KOVA_RATE_CAPS_MASK;
  s.clock_caps = kVESK_KOVA_CLOCK_CAPS_MASK;
  KeInitializeSpinLock(&s.client_lock);
  InitializeListHead(&s.clients);
  KeInitializeTimer(&s.reset_timer);
  // The DPC context is the ControlDevice, and reset_dpc reaches the system object through sys().
  KeInitializeDpc(&s.reset_dpc, reset_dpc, this);
  for (auto& lock : s.asio_locks) KeInitializeSpinLock(&lock.lock);
  KeInitializeSpinLock(&s.engine.lock);
  KeInitializeEvent(&s.clock_accepted, SynchronizationEvent, FALSE);
  KeInitializeSpinLock(&s.engine_lock);
  KeInitializeSpinLock(&s.stream_lock);
  engines_init(s);
  return STATUS_SUCCESS;
}

ControlDevice::~ControlDevice() {
  if (sys_ == nullptr) return;
  SystemObject& s = *sys_;
  // A work item the engines queued still takes the mutexes and reads the system object.
  engines_idle_wait(s);
  delete s.table_mutex;
  delete s.dispatch_mutex;
  delete s.config_mutex;
  for (WDM_CLIENT* client : {s.wdm_capture, s.wdm_render, s.wdm_ac3})
    if (client) ExFreePool(client);
  // The timer is cancelled first, and then queued DPCs are flushed, so a reset_dpc already queued
  // finishes before the system object is freed.
  KeCancelTimer(&s.reset_timer);
  KeFlushQueuedDpcs();
  ExFreePool(sys_);
  sys_ = nullptr;
}

// ---- open --------------------------------------------------------------------------------------

bool ControlDevice::audio_child_absent() {
  // True when any audio child has neither its output nor its input present.
  return driver_.children().find_if([](const CHILD_EXTENSION& child) {
    return child.type == kChildTypeAudio && !child.output_present && !child.input_present;
  }) != nullptr;
}

// Opens each eligible device's interface so the device stays until the last client is gone. A
// slot counts as pinned once its interface list was obtained, even when the open itself failed.
ULONG ControlDevice::pin_devices() {
  ULONG pinned = 0;
  for (DEVICE_RECORD& record : sys_->devices) {
    // Slots with no bus target, or already marked removed, are not pinned.
    if (record.target == nullptr || record.state == kDeviceStateRemoved) continue;
    PWSTR list = nullptr;
    if (!NT_SUCCESS(IoGetDeviceInterfaces(&kInterfaceGuid, record.pdo,
                                          DEVICE_INTERFACE_INCLUDE_NONACTIVE, &list)))
      continue;
    UNICODE_STRING link;
    // IoGetDeviceInterfaces returns a multi-string, and RtlInitUnicodeString stops at the first
    // terminator, so only the first symbolic link is opened.
    RtlInitUnicodeString(&link, list);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &link, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb;
    HANDLE handle = nullptr;
    if (NT_SUCCESS(ZwCreateFile(&handle, GENERIC_READ, &attributes, &iosb, nullptr,
                                FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN,
                                FILE_NON_DIRECTORY_FILE, nullptr, 0)))
      record.open_handle = handle;
    ExFreePool(list);
    ++pinned;
  }
  return pinned;
}

NTSTATUS ControlDevice::open() {
  SystemObject& s = *sys_;
  // Opens are refused while there is no device, and while any surprise removal is counted.
  if (s.device_count == 0) return STATUS_UNSUCCESSFUL;
  if (shared_load(s.surprise_removals) != 0) return STATUS_UNSUCCESSFUL;
  // During a reconfiguration, the open fails outright if an audio child has lost both directions;
  // otherwise it gets STATUS_DEVICE_BUSY.
  if (shared_load(s.reconfigure_pending) != 0)
    return audio_child_absent() ? STATUS_UNSUCCESSFUL : STATUS_DEVICE_BUSY;
  // Pinning and counting under the dispatch mutex, so two first opens cannot both pin.
  kit::MutexGuard guard(*s.dispatch_mutex);
  const ULONG pinned = s.open_count == 0 ? pin_devices() : 0;
  // A first open that pins nothing fails without counting, so open_count stays zero and the next
  // open tries pinning again.
  if (s.open_count == 0 && pinned == 0) return STATUS_UNSUCCESSFUL;
  ++s.open_count;
  return STATUS_SUCCESS;
}

NTSTATUS ControlDevice::Create(PIRP irp) {
  return complete(irp, open(), 0);
}

// ---- cleanup and close -------------------------------------------------------------------------

// Per-client teardown runs at cleanup, in the closing thread's context, where the client's
// process mappings can still be undone.
NTSTATUS ControlDevice::Cleanup(PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (file != nullptr) {
    driver_.services().asio_file_closed(*sys_, file);
    driver_.services().notification_file_closed(*sys_, file);
  }
  return complete(irp, STATUS_SUCCESS, 0);
}

void ControlDevice::release_handles_work(WorkItem* block, PVOID context) {
  auto* release = static_cast<HandleRelease*>(context);
  delay(kOneMillisecond);
  for (HANDLE handle : release->handles)
    if (handle != nullptr) ZwClose(handle);
  // The decrement comes only after every handle is closed; control_destroy_if_idle waits while
  // this counter is nonzero.
  InterlockedDecrement(&release->sys->notification_work_outstanding);
  ExFreePool(release);
  work_item_free(block);
}

NTSTATUS ControlDevice::Close(PIRP irp) {
  SystemObject& s = *sys_;
  HandleRelease* release = nullptr;
  bool last = false;
  {
    kit::MutexGuard guard(*s.dispatch_mutex);
    // The check stops the count from underflowing: an extra Close at zero leaves it at zero and is
    // still handled as the last close.
    if (s.open_count > 0) --s.open_count;
    if (s.open_count == 0) {
      last = true;
      release = static_cast<HandleRelease*>(
          ExAllocatePoolWithTag(NonPagedPool, sizeof(HandleRelease), kDriverTag));
      // If this allocation fails, the handles stay in the device records and no work item is
      // posted.
      if (release != nullptr) {
        release->device_count = s.device_count;
        release->sys = sys_;
        for (ULONG i = 0; i < kDevices; ++i) {
          release->handles[i] = s.devices[i].open_handle;
          // Clearing the slot under the mutex means a later first open pins fresh handles and
          // never reuses ones that are about to be closed.
          s.devices[i].open_handle = nullptr;
        }
      }
    }
  }
  // The IRP is completed before the pins are let go, so the close does not wait on the work item.
  complete(irp, STATUS_SUCCESS, 0);
  if (release != nullptr) {
    // The counter is raised before posting, so no moment exists where the work is pending but
    // uncounted.
    InterlockedIncrement(&s.notification_work_outstanding);
    if (!work_item_post(release_handles_work, release)) {
      // No block for the work item: let go of the pins here instead of keeping them for good.
      for (HANDLE handle : release->handles)
        if (handle != nullptr) ZwClose(handle);
      InterlockedDecrement(&s.notification_work_outstanding);
      ExFreePool(release);
    }
  }
  // Only the last close, with no live devices left, schedules destruction; it runs in a work item
  // that takes the lifetime mutex.
  if (last && driver_.live_devices() == 0) driver_.control_destroy_later();
  return STATUS_SUCCESS;
}

// ---- the rest ----------------------------------------------------------------------------------

NTSTATUS ControlDevice::DeviceControl(PIRP irp) {
  // Every device control goes to the driver services together with the system object.
  return driver_.services().device_control(*sys_, irp);
}

NTSTATUS ControlDevice::InternalDeviceControl(PIRP irp) {
  return complete(irp, STATUS_NOT_IMPLEMENTED, 0);
}
NTSTATUS ControlDevice::Pnp(PIRP irp) {
  return complete(irp, STATUS_NOT_IMPLEMENTED, 0);
}
NTSTATUS ControlDevice::Power(PIRP irp) {
  return complete(irp, STATUS_NOT_IMPLEMENTED, 0);
}
NTSTATUS ControlDevice::SystemControl(PIRP irp) {
  return complete(irp, STATUS_NOT_IMPLEMENTED, 0);
}

}  // namespace orvane
