// Shared pieces of the kit's tests (see kit_test.h).
#include "kit_test.h"

#include <cstring>

#include "kernel/emu/Pool.h"

namespace kit_test {

// The scope is reset first so the test thread leaves the machine before the kernel is torn down.
// Teardown returns the leaked blocks, and each one is reported as a non-fatal failure, so every
// leak shows rather than only the first.
void KitTest::TearDown() {
  scope.reset();
  const std::vector<kern::PoolLeak> leaks = kernel.teardown();
  for (const kern::PoolLeak& leak : leaks)
    ADD_FAILURE() << "pool leak: tag '" << leak.tag << "', " << leak.bytes << " bytes, allocation #"
                  << leak.sequence;
}

size_t KitTest::kit_blocks() const {
  // Counts the live blocks under the tag "Wdm ". If the usage map has no entry for that tag, the
  // count is zero.
  const auto usage = const_cast<kern::Kernel&>(kernel).pool().usage_by_tag();
  const auto it = usage.find("Wdm ");
  return it == usage.end() ? 0 : it->second.blocks;
}

// body_ is stored in the initializer because the thread's start routine calls it through `this`.
// The object must outlive the thread, and the destructor's join makes sure of that.
SystemThread::SystemThread(std::function<void()> body) : body_(std::move(body)) {
  HANDLE handle = nullptr;
  const NTSTATUS status = PsCreateSystemThread(
      &handle, 0x1F03FF, nullptr, nullptr, nullptr,
      [](PVOID self) { static_cast<SystemThread*>(self)->body_(); }, this);
  EXPECT_EQ(status, STATUS_SUCCESS);
  // On failure thread_ stays null, so join() returns at once.
  if (!NT_SUCCESS(status)) return;
  // An object reference is taken so the thread can still be waited on after its handle is closed
  // below.
  EXPECT_EQ(
      ObReferenceObjectByHandle(handle, SYNCHRONIZE, PsThreadType, KernelMode, &thread_, nullptr),
      STATUS_SUCCESS);
  ZwClose(handle);
}

void SystemThread::join() {
  // Calling join() a second time does nothing, because thread_ is reset after the wait and the
  // dereference. The destructor relies on this after an explicit join().
  if (thread_ == nullptr) return;
  KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(thread_);
  thread_ = nullptr;
}

namespace {

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion here. The IRP stays with send_irp,
// which reads it and then frees it. The event wakes a sender that got STATUS_PENDING.
NTSTATUS irp_done(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS send_irp(PDEVICE_OBJECT device, UCHAR major, UCHAR minor,
                  const std::function<void(PIO_STACK_LOCATION)>& setup, ULONG_PTR* information) {
  // The request goes to the top of the stack. The reference taken here is released on both return
  // paths.
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (irp == nullptr) {
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Presetting STATUS_NOT_SUPPORTED for PnP means a minor that every driver passes down untouched
  // comes back with that status.
  irp->IoStatus.Status = major == IRP_MJ_PNP ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
  irp->RequestorMode = KernelMode;
  irp->Tail.Overlay.Thread = KeGetCurrentThread();
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  // Parameters is zeroed so that any field the setup callback leaves alone reads as zero.
  std::memset(&stack->Parameters, 0, sizeof stack->Parameters);
  stack->MajorFunction = major;
  stack->MinorFunction = minor;
  if (setup) setup(stack);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // The routine is set to run on success, error and cancel, so the event is signalled however the
  // IRP ends.
  IoSetCompletionRoutine(irp, irp_done, &done, TRUE, TRUE, TRUE);
  // The wait happens only for STATUS_PENDING. Otherwise the completion routine has already run by
  // the time IoCallDriver returns.
  if (IoCallDriver(top, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  // Status and Information are read before IoFreeIrp, because the IRP is gone after that call.
  const NTSTATUS status = irp->IoStatus.Status;
  if (information != nullptr) *information = irp->IoStatus.Information;
  IoFreeIrp(irp);
  ObDereferenceObject(top);
  return status;
}

NTSTATUS send_pnp(PDEVICE_OBJECT device, UCHAR minor, ULONG_PTR* information) {
  // An empty setup sends only the major and minor codes, over zeroed parameters.
  return send_irp(device, IRP_MJ_PNP, minor, {}, information);
}

NTSTATUS send_ioctl(PDEVICE_OBJECT device, ULONG code, ULONG_PTR* information) {
  return send_irp(
      device, IRP_MJ_DEVICE_CONTROL, 0,
      [code](PIO_STACK_LOCATION s) { s->Parameters.DeviceIoControl.IoControlCode = code; },
      information);
}

}  // namespace kit_test
