/*
 * Registers a test control device as a driver on the emulated kernel and routes its create,
 * cleanup, close and device-control requests into one ControlDevice object, whose pointer is the
 * whole device extension. load sets the device name, runs driver_entry through the kernel's I/O
 * manager and returns that object. unload removes the driver, which deletes the link, drops any
 * referenced events and frees the object. Tests set scripts and read the log through the public
 * methods while dispatch calls on_create and on_control, and all state they share is guarded by
 * lock_. A successful bus-notification request replaces the set of referenced event objects.
 */
#include "scripted_control_device.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "kernel/emu/Io.h"
#include "kernel/string.h"
#include "kernel/sync.h"
#include "kova/control_codes.h"
#include "kova/records.h"

namespace scripted {

namespace {

ControlDevice* device_of(PDEVICE_OBJECT device) {
  // The extension holds only the pointer that driver_entry stored, sized as
  // sizeof(ControlDevice*).
  return *static_cast<ControlDevice**>(device->DeviceExtension);
}

NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS dispatch_create(PDEVICE_OBJECT device, PIRP irp) {
  return complete(irp, device_of(device)->on_create(), 0);
}

NTSTATUS dispatch_cleanup_close(PDEVICE_OBJECT, PIRP irp) {
  return complete(irp, STATUS_SUCCESS, 0);
}

// With DO_BUFFERED_IO set, SystemBuffer carries the input and then receives the output, so reply
// bytes written by on_control overwrite the input in place.
NTSTATUS dispatch_control(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG_PTR information = 0;
  const NTSTATUS status = device_of(device)->on_control(
      stack->Parameters.DeviceIoControl.IoControlCode,
      static_cast<unsigned char*>(irp->AssociatedIrp.SystemBuffer),
      stack->Parameters.DeviceIoControl.InputBufferLength,
      stack->Parameters.DeviceIoControl.OutputBufferLength, irp->RequestorMode, &information);
  return complete(irp, status, information);
}

void driver_unload(PDRIVER_OBJECT driver) {
  UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\OrvaneFirewire");
  IoDeleteSymbolicLink(&link);
  // IoDeleteDevice unlinks the device from the driver's list, so each pass reaches the next device
  // and the loop ends when the list is empty.
  while (driver->DeviceObject) {
    ControlDevice* scripted = device_of(driver->DeviceObject);
    // Event references are dropped before the object is deleted, because only the object knows
    // which events it holds.
    scripted->release_events();
    delete scripted;
    IoDeleteDevice(driver->DeviceObject);
  }
}

// The device's own name: the bus driver's, unless the stand-in goes beside a loaded bus driver.
PCWSTR g_device_name = u"\\Device\\OrvaneFirewire";

// Reads g_device_name, so load must set it before the driver is loaded.
NTSTATUS driver_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, g_device_name);
  UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\OrvaneFirewire");
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(ControlDevice*), &name, FILE_DEVICE_UNKNOWN, 0,
                                   FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  *static_cast<ControlDevice**>(device->DeviceExtension) = new ControlDevice;
  // Buffered I/O makes the I/O manager copy the caller's buffers into SystemBuffer, which
  // on_control reads and writes.
  device->Flags |= DO_BUFFERED_IO;
  status = IoCreateSymbolicLink(&link, &name);
  // If the link cannot be made, the object and device are undone so that a failed load leaves
  // nothing behind.
  if (!NT_SUCCESS(status)) {
    delete device_of(device);
    IoDeleteDevice(device);
    return status;
  }
  // The dispatch table is filled only after every step has succeeded.
  driver->MajorFunction[IRP_MJ_CREATE] = dispatch_create;
  driver->MajorFunction[IRP_MJ_CLEANUP] = dispatch_cleanup_close;
  driver->MajorFunction[IRP_MJ_CLOSE] = dispatch_cleanup_close;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch_control;
  driver->DriverUnload = driver_unload;
  return STATUS_SUCCESS;
}

PDRIVER_OBJECT g_driver = nullptr;

}  // namespace

ControlDevice& ControlDevice::load(kern::Kernel& kernel, PCWSTR device_name) {
  g_device_name = device_name;
  kernel.io().load_driver("ScriptedControl", driver_entry,
                          u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Scripted",
                          &g_driver);
  // The device created in driver_entry is the driver's only device, so the head of its list is
  // that object.
  return *device_of(g_driver->DeviceObject);
}

void ControlDevice::unload(kern::Kernel& kernel) {
  // The null check and the reset make a second unload do nothing.
  if (g_driver) kernel.io().unload_driver(g_driver);
  g_driver = nullptr;
}

void ControlDevice::script_opens(std::vector<NTSTATUS> statuses) {
  std::lock_guard guard(lock_);
  open_script_.assign(statuses.begin(), statuses.end());
}

void ControlDevice::answer_opens(NTSTATUS status) {
  std::lock_guard guard(lock_);
  open_script_.clear();
  open_default_ = status;
}

void ControlDevice::script(uint32_t code, std::vector<Reply> replies) {
  std::lock_guard guard(lock_);
  replies_[code].assign(replies.begin(), replies.end());
}

void ControlDevice::respond(uint32_t code, Responder responder) {
  std::lock_guard guard(lock_);
  responders_[code] = std::move(responder);
}

std::vector<Request> ControlDevice::requests() const {
  std::lock_guard guard(lock_);
  return log_;
}

std::vector<Request> ControlDevice::requests(uint32_t code) const {
  std::vector<Request> matching;
  // Copies the log under the lock through requests() and then filters the copy without holding it,
  // moving matching entries out of that private copy.
  for (Request& request : requests())
    if (request.code == code) matching.push_back(std::move(request));
  return matching;
}

void ControlDevice::clear_requests() {
  std::lock_guard guard(lock_);
  log_.clear();
}

unsigned ControlDevice::opens() const {
  std::lock_guard guard(lock_);
  return opens_;
}

unsigned ControlDevice::registrations() const {
  std::lock_guard guard(lock_);
  return registrations_;
}

unsigned ControlDevice::referenced_events() const {
  std::lock_guard guard(lock_);
  return unsigned(events_.size());
}

NTSTATUS ControlDevice::on_create() {
  std::lock_guard guard(lock_);
  // Every open attempt is counted, including those answered with a failure.
  ++opens_;
  if (open_script_.empty()) return open_default_;
  const NTSTATUS status = open_script_.front();
  open_script_.pop_front();
  return status;
}

NTSTATUS ControlDevice::on_control(uint32_t code, unsigned char* buffer, uint32_t in, uint32_t out,
                                   KPROCESSOR_MODE mode, ULONG_PTR* information) {
  // Interrupt time is counted in 100 ns units, so dividing by 10,000 gives milliseconds:
  // 25,000,000 units give 2500 ms.
  Request request{code, in, out, {}, uint32_t(KeQueryInterruptTime() / 10'000)};
  // The buffer is null when the request carried no buffer, and the logged input is then left
  // empty.
  if (buffer) request.input.assign(buffer, buffer + in);
  Reply reply;
  Responder responder;
  {
    std::lock_guard guard(lock_);
    // The request is logged before any handling, so requests that fail later still appear in the
    // log.
    log_.push_back(request);
    if (auto found = responders_.find(code); found != responders_.end()) responder = found->second;
    if (auto found = replies_.find(code); found != replies_.end() && !found->second.empty()) {
      reply = found->second.front();
      // The last canned reply is never popped, so it answers every later request with that code; a
      // code with no script keeps the default reply, which is a success with no bytes.
      if (found->second.size() > 1) found->second.pop_front();
    }
  }
  // A responder overrides the canned reply, although a canned reply has already been consumed
  // above.
  if (responder) reply = responder(request);

  if (code == kova::kIoctlBusNotificationsSet && NT_SUCCESS(reply.status)) {
    // Checked only after the reply succeeds, so a scripted failure is returned without the record
    // being read.
    if (in < sizeof(BUS_NOTIFICATIONS)) return STATUS_INVALID_PARAMETER;
    BUS_NOTIFICATIONS record;
    std::memcpy(&record, buffer, sizeof record);
    std::vector<PVOID> events;
    for (uint32_t handle : record.events) {
      PVOID event = nullptr;
      // Each 32-bit handle is widened to a HANDLE and referenced in the caller's processor mode,
      // so it is looked up in the requesting process's handle table.
      const NTSTATUS status =
          ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(uintptr_t(handle)),
                                    EVENT_MODIFY_STATE, ExEventObjectType, mode, &event, nullptr);
      if (!NT_SUCCESS(status)) {
        // On any failure the references taken so far are dropped and the earlier registration
        // stays in place.
        for (PVOID taken : events) ObDereferenceObject(taken);
        return status;
      }
      events.push_back(event);
    }
    // Called before taking lock_, because release_events takes the same non-recursive mutex
    // itself.
    release_events();
    std::lock_guard guard(lock_);
    events_ = std::move(events);
    ++registrations_;
  }
  // STATUS_DEVICE_BUSY still writes reply bytes but reports zero bytes; a success always reports
  // the full output length, however many bytes were actually written.
  if (NT_SUCCESS(reply.status) || reply.status == STATUS_DEVICE_BUSY) {
    const size_t n = std::min<size_t>(reply.bytes.size(), out);
    if (n) std::memcpy(buffer, reply.bytes.data(), n);
    *information = NT_SUCCESS(reply.status) ? out : 0;
  }
  return reply.status;
}

void ControlDevice::release_events() {
  // The references are swapped out under the lock and then dropped after it is released.
  std::vector<PVOID> events;
  {
    std::lock_guard guard(lock_);
    events.swap(events_);
  }
  for (PVOID event : events) ObDereferenceObject(event);
}

}  // namespace scripted
