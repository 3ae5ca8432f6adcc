// The I/O manager from the kernel side: completion and cancel semantics through a stack of test
// layers, IRPs drivers build, names and links, file objects and open counts, driver loading, MDLs.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kernel/emu/Io.h"
#include "kernel/emu/Kernel.h"
#include "kernel/emu/Pool.h"
#include "kernel/wdm.h"
#include "testdrv/io_test_driver.h"

namespace {

// ---- a stack of test layers ---------------------------------------------------------------------

using Trace = std::vector<std::string>;

// Tag for every pool block these tests allocate directly; TearDown fails the test for any tag that
// still holds bytes at kernel teardown, so each ExAllocatePoolWithTag here is paired with
// ExFreePoolWithTag under this tag.
constexpr ULONG kTestTag = PoolTag("Test");

// Length counts bytes, not characters, so it is divided by sizeof(WCHAR): a Length of 8 gives four
// characters. A null Buffer gives an empty string, so a file object with no name compares equal to
// u"".
std::u16string text(const UNICODE_STRING& s) {
  return s.Buffer ? std::u16string(s.Buffer, s.Length / sizeof(WCHAR)) : std::u16string();
}

// One device of the "Layers" test driver; the test sets what it does with the next request.
struct Layer {
  // kComplete ends the request with `status`; kPassDown copies its stack location to the next one
  // and may add a routine; kSkipDown hands its own location to the lower driver; the two pend
  // actions keep the IRP in `held` for the test to finish later, and only kPendCancelable makes it
  // cancelable.
  enum Action { kComplete, kPassDown, kSkipDown, kPend, kPendCancelable };
  const char* name;
  Trace* trace;
  // The device IoAttachDeviceToDeviceStack returned, which is where requests are forwarded and
  // what unload detaches from; null for a bottom layer.
  PDEVICE_OBJECT lower;
  Action action;
  NTSTATUS status;          // kComplete
  UCHAR routine_flags;      // kPassDown: SL_INVOKE_* of the routine it sets; 0 = none
  NTSTATUS routine_result;  // what that routine returns
  PIRP held;                // kPend, kPendCancelable
  // The four fields from here down are written only by layer_routine and layer_cancel, so tests
  // can check what ran, on which device and at what IRQL.
  int routine_calls;
  PDEVICE_OBJECT routine_device;
  BOOLEAN routine_saw_pending;
  KIRQL cancel_irql;
};

// The Layer lives in the device extension, so this works only for devices created with an
// extension of sizeof(Layer), as add_layer and the exclusive-device test do.
Layer& layer_of(PDEVICE_OBJECT device) {
  return *static_cast<Layer*>(device->DeviceExtension);
}

// Runs in the lower driver's completion with this layer's own device. The context is the Layer
// itself, not the device extension.
NTSTATUS layer_routine(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  Layer& l = *static_cast<Layer*>(context);
  ++l.routine_calls;
  l.routine_device = device;
  l.routine_saw_pending = irp->PendingReturned;
  l.trace->push_back(std::string(l.name) + " routine");
  // A routine that lets completion go on must pass PendingReturned up by marking the IRP pending
  // itself. With STATUS_MORE_PROCESSING_REQUIRED the walk stops, so nothing is passed up.
  if (l.routine_result != STATUS_MORE_PROCESSING_REQUIRED && irp->PendingReturned)
    IoMarkIrpPending(irp);
  return l.routine_result;
}

// Called by IoCancelIrp with the cancel spin lock held at DISPATCH_LEVEL. The lock is released
// with the IRQL saved in the IRP before completing. Returning still holding it is a verifier stop,
// as a later test shows.
void layer_cancel(PDEVICE_OBJECT device, PIRP irp) {
  Layer& l = layer_of(device);
  l.cancel_irql = KeGetCurrentIrql();
  l.trace->push_back(std::string(l.name) + " cancel");
  // Forgets the IRP before completing it, so the test never touches a request that has already
  // finished.
  l.held = nullptr;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  irp->IoStatus.Status = STATUS_CANCELLED;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Every major function of every Layers device comes here, including create and close; the Layer's
// action alone decides the outcome.
NTSTATUS layer_dispatch(PDEVICE_OBJECT device, PIRP irp) {
  Layer& l = layer_of(device);
  l.trace->push_back(std::string(l.name) + " dispatch");
  switch (l.action) {
    case Layer::kComplete:
      irp->IoStatus.Status = l.status;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return l.status;
    case Layer::kPassDown:
      // The copy comes first because it leaves the next location's completion fields empty.
      // Setting the routine afterwards keeps it, and it then runs when the lower driver completes,
      // with this layer's device.
      IoCopyCurrentIrpStackLocationToNext(irp);
      if (l.routine_flags)
        IoSetCompletionRoutine(irp, layer_routine, &l,
                               (l.routine_flags & SL_INVOKE_ON_SUCCESS) != 0,
                               (l.routine_flags & SL_INVOKE_ON_ERROR) != 0,
                               (l.routine_flags & SL_INVOKE_ON_CANCEL) != 0);
      return IoCallDriver(l.lower, irp);
    case Layer::kSkipDown:
      // The lower driver reuses this location, so whatever routine the layer above put there also
      // serves for the lower completion.
      IoSkipCurrentIrpStackLocation(irp);
      return IoCallDriver(l.lower, irp);
    case Layer::kPend:
      // Marking pending before returning STATUS_PENDING is what lets a later IoCompleteRequest on
      // `held` finish the walk.
      IoMarkIrpPending(irp);
      l.held = irp;
      return STATUS_PENDING;
    case Layer::kPendCancelable:
      IoMarkIrpPending(irp);
      l.held = irp;
      // Set only after `held` is filled, so a cancel arriving at once finds the IRP recorded.
      IoSetCancelRoutine(irp, layer_cancel);
      return STATUS_PENDING;
  }
  // Reached only if `action` holds a value outside the enum.
  return STATUS_INTERNAL_ERROR;
}

void layers_unload(PDRIVER_OBJECT driver) {
  // Detaches every attached layer before deleting anything, because deleting a device still
  // attached below is a verifier stop. The extension check passes over devices created with no
  // Layer.
  for (PDEVICE_OBJECT d = driver->DeviceObject; d; d = d->NextDevice)
    if (d->DeviceExtension && layer_of(d).lower) IoDetachDevice(layer_of(d).lower);
  while (driver->DeviceObject) IoDeleteDevice(driver->DeviceObject);
}

// One dispatch for all major functions; any registry path is ignored.
NTSTATUS layers_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (auto& f : driver->MajorFunction) f = layer_dispatch;
  driver->DriverUnload = layers_unload;
  return STATUS_SUCCESS;
}

// What the IRP's creator saw in its own completion routine (the top stack location).
struct Sender {
  int calls = 0;
  // Starts as a non-null marker so a test can tell that the routine really stored the null device
  // it was given.
  PDEVICE_OBJECT device = reinterpret_cast<PDEVICE_OBJECT>(1);
  BOOLEAN pending_returned = FALSE;
  NTSTATUS status = STATUS_SUCCESS;
  BOOLEAN cancel = FALSE;
  Trace* trace = nullptr;
};

// Always returns STATUS_MORE_PROCESSING_REQUIRED, so the I/O manager stops there and the IRP from
// IoAllocateIrp stays with the test, which frees it with IoFreeIrp.
NTSTATUS sender_routine(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  Sender& s = *static_cast<Sender*>(context);
  ++s.calls;
  s.device = device;
  s.pending_returned = irp->PendingReturned;
  s.status = irp->IoStatus.Status;
  s.cancel = irp->Cancel;
  if (s.trace) s.trace->push_back("sender routine");
  return STATUS_MORE_PROCESSING_REQUIRED;
}

class IoTest : public ::testing::Test {
 protected:
  // Death tests use the threadsafe style, which reruns the test from the start in a fresh child.
  // Their statements therefore build their own devices inside the EXPECT_DEATH block.
  IoTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  void TearDown() override {
    // Newest first: a filter's driver goes before the driver of the device it sits on.
    const auto drivers = kernel.io().loaded_drivers();
    // Reverse load order, so a filter driver's devices are gone before the driver under them
    // unloads.
    for (auto it = drivers.rbegin(); it != drivers.rend(); ++it) kernel.io().unload_driver(*it);
    // The test thread's scope ends before teardown; teardown then returns what each pool tag still
    // holds.
    scope.reset();
    const auto leaks = kernel.teardown();
    for (const auto& leak : leaks)
      ADD_FAILURE() << "leaked '" << leak.tag << "' " << leak.bytes << " bytes";
  }

  // Loads the Layers driver on first use and caches it; later calls return the same driver object.
  PDRIVER_OBJECT layers() {
    if (layers_ == nullptr) {
      EXPECT_EQ(kernel.io().load_driver("Layers", layers_entry, u"", &layers_), STATUS_SUCCESS);
    }
    return layers_;
  }

  // A new layer device, attached on top of `below` when given.
  PDEVICE_OBJECT add_layer(const char* name, PDEVICE_OBJECT below = nullptr,
                           PUNICODE_STRING device_name = nullptr) {
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(IoCreateDevice(layers(), sizeof(Layer), device_name, FILE_DEVICE_UNKNOWN, 0, FALSE,
                             &device),
              STATUS_SUCCESS);
    // Only name and trace are set here; tests set the action and fields afterwards through
    // layer_of.
    Layer& l = layer_of(device);
    l.name = name;
    l.trace = &trace;
    // Attaching makes this device's StackSize one more than the stack's top, so three layers give
    // 3.
    if (below) l.lower = IoAttachDeviceToDeviceStack(device, below);
    return device;
  }

  // A value-initialized Layer: counters, flags, `held` and `lower` all start at zero or null.
  // Callers that forward must restore `lower`.
  Layer fresh_layer(const char* name, Layer::Action action) {
    Layer l{};
    l.name = name;
    l.trace = &trace;
    l.action = action;
    return l;
  }

  // Sends a driver-built IRP to `device` with the creator's routine on every outcome.
  PIRP send(PDEVICE_OBJECT device, Sender& sender, NTSTATUS* returned, bool cancelled = false) {
    // One stack location per device in the stack. The request's major code goes in the next
    // location, the first one the target will use.
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    // A known non-success status, so any status the sender sees was set by a layer.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->Cancel = cancelled;
    // Invoked on success, error and cancel, so the sender runs on every completion that reaches
    // the top.
    IoSetCompletionRoutine(irp, sender_routine, &sender, TRUE, TRUE, TRUE);
    *returned = IoCallDriver(device, irp);
    return irp;
  }

  kern::Kernel kernel;
  // An optional so TearDown can end the scope before kernel.teardown(); it is built after
  // `kernel`, which it names.
  std::optional<kern::ThreadScope> scope{std::in_place, kernel, "test"};
  Trace trace;
  PDRIVER_OBJECT layers_ = nullptr;
};

// ---- completion ---------------------------------------------------------------------------------

TEST_F(IoTest, CompletionRoutinesRunBottomUpEachWithItsOwnersDevice) {
  PDEVICE_OBJECT bottom = add_layer("bottom");
  PDEVICE_OBJECT middle = add_layer("middle", bottom);
  PDEVICE_OBJECT top = add_layer("top", middle);
  // Each attach adds one location: bottom 1, middle 2, top 3.
  ASSERT_EQ(top->StackSize, 3);
  layer_of(bottom).action = Layer::kComplete;
  layer_of(bottom).status = STATUS_SUCCESS;
  for (PDEVICE_OBJECT d : {middle, top}) {
    layer_of(d).action = Layer::kPassDown;
    layer_of(d).routine_flags = SL_INVOKE_ON_SUCCESS;
  }
  Sender sender;
  sender.trace = &trace;
  NTSTATUS returned;
  PIRP irp = send(top, sender, &returned);

  EXPECT_EQ(returned, STATUS_SUCCESS);
  // Dispatch goes down the stack; completion walks back up. Middle's routine sits in bottom's
  // location and so runs first.
  EXPECT_EQ(trace, (Trace{"top dispatch", "middle dispatch", "bottom dispatch", "middle routine",
                          "top routine", "sender routine"}));
  EXPECT_EQ(layer_of(middle).routine_device, middle);
  EXPECT_EQ(layer_of(top).routine_device, top);
  EXPECT_EQ(sender.device, nullptr) << "the creator's routine has no device of its own";
  // After the walk, the current location has moved past the top: with StackCount 3 it is 4.
  EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
  IoFreeIrp(irp);
}

TEST_F(IoTest, InvokeFlagsChooseWhichRoutinesRun) {
  PDEVICE_OBJECT lower = add_layer("lower");
  PDEVICE_OBJECT upper = add_layer("upper", lower);
  struct Case {
    NTSTATUS status;
    bool cancelled;
    UCHAR flags;
    bool runs;
  };
  // Each case pairs a completion status and the Cancel flag with the routine's invoke flags, and
  // says whether it runs. STATUS_CANCELLED without the Cancel flag is treated as an ordinary
  // error, not a cancel.
  const Case cases[] = {
      {STATUS_SUCCESS, false, SL_INVOKE_ON_SUCCESS, true},
      {STATUS_SUCCESS, false, SL_INVOKE_ON_ERROR | SL_INVOKE_ON_CANCEL, false},
      {STATUS_BUFFER_OVERFLOW, false, SL_INVOKE_ON_ERROR, true},  // a warning is not success
      {STATUS_UNSUCCESSFUL, false, SL_INVOKE_ON_ERROR, true},
      {STATUS_UNSUCCESSFUL, false, SL_INVOKE_ON_SUCCESS, false},
      {STATUS_CANCELLED, true, SL_INVOKE_ON_CANCEL, true},
      {STATUS_SUCCESS, true, SL_INVOKE_ON_CANCEL, true},  // cancel flag alone is enough
      {STATUS_CANCELLED, false, SL_INVOKE_ON_CANCEL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << c.status << " cancelled "
                                    << c.cancelled << " flags 0x" << unsigned(c.flags));
    // The extension keeps the previous case's counters and routine, so both layers are rebuilt for
    // each case. `lower` is put back because fresh_layer clears it, while the attachment itself
    // stays.
    layer_of(lower) = fresh_layer("lower", Layer::kComplete);
    layer_of(lower).status = c.status;
    layer_of(upper) = fresh_layer("upper", Layer::kPassDown);
    layer_of(upper).lower = lower;
    layer_of(upper).routine_flags = c.flags;
    Sender sender;
    NTSTATUS returned;
    PIRP irp = send(upper, sender, &returned, c.cancelled);
    EXPECT_EQ(layer_of(upper).routine_calls, c.runs ? 1 : 0);
    // The sender runs in every case, because send() registers it for all outcomes.
    EXPECT_EQ(sender.calls, 1);
    EXPECT_EQ(sender.status, c.status);
    IoFreeIrp(irp);
  }
}

TEST_F(IoTest, PendingReturnedMovesUpWithoutARoutineAndRoutinesSeeIt) {
  PDEVICE_OBJECT bottom = add_layer("bottom");
  PDEVICE_OBJECT middle = add_layer("middle", bottom);
  PDEVICE_OBJECT top = add_layer("top", middle);
  layer_of(bottom).action = Layer::kPend;
  layer_of(middle).action = Layer::kPassDown;  // no routine: the I/O manager marks it pending
  layer_of(top).action = Layer::kPassDown;
  layer_of(top).routine_flags = SL_INVOKE_ON_SUCCESS;
  Sender sender;
  NTSTATUS returned;
  PIRP irp = send(top, sender, &returned);
  // Bottom holds the IRP, so STATUS_PENDING comes back through both pass-down layers.
  ASSERT_EQ(returned, STATUS_PENDING);
  EXPECT_EQ(sender.calls, 0);

  PIRP held = layer_of(bottom).held;
  held->IoStatus.Status = STATUS_SUCCESS;
  // Completing the held IRP now walks up: middle has no routine, the I/O manager carries
  // PendingReturned past it, and top's routine marks the IRP pending again for the sender.
  IoCompleteRequest(held, IO_NO_INCREMENT);
  EXPECT_TRUE(layer_of(top).routine_saw_pending);
  EXPECT_TRUE(sender.pending_returned) << "the top routine's IoMarkIrpPending reaches the creator";
  IoFreeIrp(irp);
}

TEST_F(IoTest, MoreProcessingRequiredStopsTheWalkUntilTheOwnerCompletesAgain) {
  PDEVICE_OBJECT bottom = add_layer("bottom");
  PDEVICE_OBJECT top = add_layer("top", bottom);
  layer_of(bottom).action = Layer::kComplete;
  layer_of(bottom).status = STATUS_SUCCESS;
  layer_of(top).action = Layer::kPassDown;
  layer_of(top).routine_flags = SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_ERROR;
  layer_of(top).routine_result = STATUS_MORE_PROCESSING_REQUIRED;
  Sender sender;
  NTSTATUS returned;
  // The bottom completes at once; top's routine answers STATUS_MORE_PROCESSING_REQUIRED, so the
  // walk stops before the sender.
  PIRP irp = send(top, sender, &returned);
  EXPECT_EQ(layer_of(top).routine_calls, 1);
  EXPECT_EQ(sender.calls, 0);
  // The top driver owns the IRP again, at its own stack location.
  EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->DeviceObject, top);
  irp->IoStatus.Status = STATUS_DEVICE_BUSY;
  // A second completion resumes the walk above top's location, so the sender sees the new status.
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  EXPECT_EQ(sender.calls, 1);
  EXPECT_EQ(sender.status, STATUS_DEVICE_BUSY);
  IoFreeIrp(irp);
}

TEST_F(IoTest, SkippedLocationSharesTheRoutineOfTheLayerAbove) {
  PDEVICE_OBJECT bottom = add_layer("bottom");
  PDEVICE_OBJECT filter = add_layer("filter", bottom);
  PDEVICE_OBJECT top = add_layer("top", filter);
  layer_of(bottom).action = Layer::kComplete;
  layer_of(bottom).status = STATUS_UNSUCCESSFUL;
  layer_of(filter).action = Layer::kSkipDown;
  layer_of(top).action = Layer::kPassDown;
  layer_of(top).routine_flags = SL_INVOKE_ON_ERROR;
  Sender sender;
  NTSTATUS returned;
  // The filter skips, so bottom completes into the filter's location, which holds top's routine.
  // That routine runs once, with top as its device.
  PIRP irp = send(top, sender, &returned);
  EXPECT_EQ(returned, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(layer_of(top).routine_calls, 1);
  EXPECT_EQ(layer_of(top).routine_device, top);
  IoFreeIrp(irp);
}

TEST_F(IoTest, DriverBuiltIrpReachingTheTopIsAVerifierStop) {
  // No sender routine is set, so nothing stops the walk at the top of this driver-built IRP.
  EXPECT_DEATH(
      {
        PDEVICE_OBJECT device = add_layer("only");
        layer_of(device).action = Layer::kComplete;
        PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoCallDriver(device, irp);
      },
      "VERIFIER STOP: .*completed to the top of its stack");
}

TEST_F(IoTest, CallingPastTheLastStackLocationIsAVerifierStop) {
  // IoAllocateIrp(1, ...) gives a single location. The first call uses it and the layer pends; the
  // second call has none left.
  EXPECT_DEATH(
      {
        PDEVICE_OBJECT device = add_layer("queue");
        layer_of(device).action = Layer::kPend;
        PIRP irp = IoAllocateIrp(1, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoCallDriver(device, irp);
        IoCallDriver(device, irp);  // forwarded again with no location left
      },
      "VERIFIER STOP: IoCallDriver: IRP .* has no stack location left");
}

// ---- cancel -------------------------------------------------------------------------------------

TEST_F(IoTest, CancelRunsTheRoutineAtDispatchWithTheCancelLockHeld) {
  PDEVICE_OBJECT device = add_layer("queue");
  layer_of(device).action = Layer::kPendCancelable;
  Sender sender;
  NTSTATUS returned;
  // The layer pends the IRP and installs layer_cancel, so IoCancelIrp has a routine to call.
  PIRP irp = send(device, sender, &returned);
  ASSERT_EQ(returned, STATUS_PENDING);

  // TRUE because a cancel routine was found and called. The routine completed the IRP, so the
  // sender has already run.
  EXPECT_TRUE(IoCancelIrp(irp));
  EXPECT_EQ(layer_of(device).cancel_irql, DISPATCH_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL)
      << "the routine's release restores the caller's IRQL";
  EXPECT_EQ(sender.calls, 1);
  EXPECT_EQ(sender.status, STATUS_CANCELLED);
  // IoCancelIrp set the Cancel flag before calling the routine.
  EXPECT_TRUE(sender.cancel);
  // The routine was taken away: a second cancel finds none.
  EXPECT_FALSE(IoCancelIrp(irp));
  IoFreeIrp(irp);
}

TEST_F(IoTest, CancelWithoutARoutineOnlyMarksTheIrp) {
  PDEVICE_OBJECT device = add_layer("queue");
  layer_of(device).action = Layer::kPend;
  Sender sender;
  NTSTATUS returned;
  PIRP irp = send(device, sender, &returned);
  // FALSE with no routine to call. The Cancel flag is still set, and the IRP stays pending.
  EXPECT_FALSE(IoCancelIrp(irp));
  EXPECT_TRUE(irp->Cancel);
  EXPECT_EQ(sender.calls, 0);
  // The driver sees the mark when it gets to the IRP.
  irp->IoStatus.Status = STATUS_CANCELLED;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  EXPECT_TRUE(sender.cancel);
  IoFreeIrp(irp);
}

TEST_F(IoTest, CancelRoutineThatKeepsTheCancelLockIsAVerifierStop) {
  // kPend sets no cancel routine, so one that never releases the lock is added by hand after the
  // send.
  EXPECT_DEATH(
      {
        PDEVICE_OBJECT device = add_layer("queue");
        layer_of(device).action = Layer::kPend;
        Sender sender;
        NTSTATUS returned;
        PIRP irp = send(device, sender, &returned);
        IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP) {});
        IoCancelIrp(irp);
      },
      "VERIFIER STOP: cancel routine .* returned holding the cancel spin lock");
}

// ---- IRPs built for a caller --------------------------------------------------------------------

TEST_F(IoTest, BuiltDeviceControlCopiesOutputFillsStatusSetsEventAndFreesItself) {
  // Loads the test driver and returns its device. reply_information = 3 has the driver report
  // three bytes.
  PDEVICE_OBJECT device = iotest::load(kernel);
  ASSERT_NE(device, nullptr);
  iotest::extension_of(device)->reply_information = 3;
  // The count of "Irp " blocks before the request shows that the built IRP is freed by its own
  // completion.
  const size_t irps_before = kernel.pool().usage_by_tag()["Irp "].blocks;

  unsigned char input[2] = {1, 2};
  // 0xEE fills the buffer so any byte the I/O manager copies back shows up. With Information 3,
  // bytes 0 to 2 change and byte 3 keeps 0xEE.
  unsigned char output[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  // With FALSE the request is IRP_MJ_DEVICE_CONTROL. The I/O manager owns the IRP, and completion
  // fills `iosb`, signals `event` and frees it.
  PIRP irp = IoBuildDeviceIoControlRequest(iotest::IOCTL_BUFFERED, device, input, sizeof input,
                                           output, sizeof output, FALSE, &event, &iosb);
  ASSERT_NE(irp, nullptr);
  NTSTATUS status = IoCallDriver(device, irp);
  // Waits only when the driver pends; here it completes at once.
  if (status == STATUS_PENDING)
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 3u);
  EXPECT_EQ(output[0], iotest::kReplyByte);
  EXPECT_EQ(output[2], iotest::kReplyByte + 2);
  EXPECT_EQ(output[3], 0xEE) << "only Information bytes come back";
  EXPECT_EQ(kernel.pool().usage_by_tag()["Irp "].blocks, irps_before);
  EXPECT_EQ(kernel.pool().usage_by_tag()["IoSb"].blocks, 0u);

  // The driver has no internal device control: the I/O manager's default handler answers.
  KeClearEvent(&event);
  // With TRUE the request is an internal device control, which the test driver does not handle.
  irp = IoBuildDeviceIoControlRequest(iotest::IOCTL_BUFFERED, device, nullptr, 0, nullptr, 0, TRUE,
                                      &event, &iosb);
  EXPECT_EQ(IoCallDriver(device, irp), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(iosb.Status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(IoTest, BuiltSynchronousPnpRequestFinishesLikeADeviceControl) {
  PDEVICE_OBJECT lower = add_layer("lower");
  PDEVICE_OBJECT upper = add_layer("upper", lower);
  layer_of(lower).action = Layer::kPend;
  layer_of(upper).action = Layer::kPassDown;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  // A synchronous PnP IRP built for `upper`. As with the device control, completion fills `iosb`
  // and sets `event`.
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, upper, nullptr, 0, nullptr, &event, &iosb);
  ASSERT_NE(irp, nullptr);
  // PnP requests are sent with STATUS_NOT_SUPPORTED already set.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  IoGetNextIrpStackLocation(irp)->MinorFunction = 0x87;  // a bus driver's own minor code
  // `lower` pends the request, so the event stays clear until the test completes `held`.
  EXPECT_EQ(IoCallDriver(upper, irp), STATUS_PENDING);
  EXPECT_EQ(KeReadStateEvent(&event), 0);
  PIRP held = layer_of(lower).held;
  // Upper's copy passed the minor code down unchanged.
  EXPECT_EQ(IoGetCurrentIrpStackLocation(held)->MinorFunction, 0x87);
  held->IoStatus.Status = STATUS_SUCCESS;
  held->IoStatus.Information = 7;
  IoCompleteRequest(held, IO_NO_INCREMENT);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 7u);
}

// ---- names, links, files ------------------------------------------------------------------------

TEST_F(IoTest, DosDevicesAndQuestionMarksAreOneNamespace) {
  UNICODE_STRING target = RTL_CONSTANT_STRING(u"\\Device\\Target");
  UNICODE_STRING dos = RTL_CONSTANT_STRING(u"\\DosDevices\\Alias");
  UNICODE_STRING same = RTL_CONSTANT_STRING(u"\\??\\ALIAS");
  EXPECT_EQ(IoCreateSymbolicLink(&dos, &target), STATUS_SUCCESS);
  EXPECT_EQ(IoCreateSymbolicLink(&same, &target), STATUS_OBJECT_NAME_COLLISION);
  // Deleting through one spelling removes the link, so the other spelling no longer finds it.
  EXPECT_EQ(IoDeleteSymbolicLink(&same), STATUS_SUCCESS);
  EXPECT_EQ(IoDeleteSymbolicLink(&dos), STATUS_OBJECT_NAME_NOT_FOUND);
  UNICODE_STRING elsewhere = RTL_CONSTANT_STRING(u"\\Elsewhere\\Alias");
  // A link may only be made in that namespace; any other root is an unknown path.
  EXPECT_EQ(IoCreateSymbolicLink(&elsewhere, &target), STATUS_OBJECT_PATH_NOT_FOUND);
}

TEST_F(IoTest, DeviceNamesAreUniqueAndMayBeGenerated) {
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\Twice");
  UNICODE_STRING other_case = RTL_CONSTANT_STRING(u"\\device\\TWICE");
  PDEVICE_OBJECT first = nullptr, second = nullptr, generated = nullptr, unnamed = nullptr;
  EXPECT_EQ(IoCreateDevice(layers(), 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &first),
            STATUS_SUCCESS);
  // Device names match without regard to case, so this collides and leaves `second` null.
  EXPECT_EQ(IoCreateDevice(layers(), 0, &other_case, FILE_DEVICE_UNKNOWN, 0, FALSE, &second),
            STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(second, nullptr);
  // FILE_AUTOGENERATED_DEVICE_NAME gives the device a name although none was passed.
  EXPECT_EQ(IoCreateDevice(layers(), 0, nullptr, FILE_DEVICE_BUS_EXTENDER,
                           FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &generated),
            STATUS_SUCCESS);
  EXPECT_EQ(IoCreateDevice(layers(), 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &unnamed),
            STATUS_SUCCESS);
  EXPECT_TRUE(first->Flags & DO_DEVICE_HAS_NAME);
  EXPECT_TRUE(generated->Flags & DO_DEVICE_HAS_NAME);
  EXPECT_FALSE(unnamed->Flags & DO_DEVICE_HAS_NAME);
  // The driver's device list is newest first, so `unnamed` heads it.
  EXPECT_EQ(layers()->DeviceObject, unnamed) << "newest first";
  IoDeleteDevice(unnamed);
  IoDeleteDevice(first);
  // This device has no extension; TearDown's unload deletes it along with the rest.
  EXPECT_EQ(IoCreateDevice(layers(), 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &second),
            STATUS_SUCCESS)
      << "a deleted device's name is free again";
}

TEST_F(IoTest, ZwCreateFileResolvesLinksAndPassesTheRestOfThePath) {
  PDEVICE_OBJECT device = iotest::load(kernel);
  iotest::Extension* ext = iotest::extension_of(device);
  struct Case {
    const char16_t* path;
    NTSTATUS status;
    const char16_t* file_name;
  };
  // Each case gives a path, the expected status and the file name the driver should see. The link
  // resolves without regard to case, the rest of the path after the device becomes the file name,
  // and a path naming the device exactly gives an empty name.
  const Case cases[] = {
      {u"\\??\\IoTest", STATUS_SUCCESS, u""},
      {u"\\DosDevices\\iotest\\Ref\\More", STATUS_SUCCESS, u"\\Ref\\More"},
      {u"\\Device\\IoTest\\x", STATUS_SUCCESS, u"\\x"},
      {u"\\??\\Missing", STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
      {u"\\Device\\Missing", STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
      {u"\\Elsewhere\\IoTest", STATUS_OBJECT_PATH_NOT_FOUND, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, c.path);
    OBJECT_ATTRIBUTES attributes;
    // OBJ_KERNEL_HANDLE asks for a kernel handle, which the test recognizes by bit 0x80000000.
    InitializeObjectAttributes(&attributes, &path, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    IO_STATUS_BLOCK iosb{};
    const NTSTATUS status =
        ZwCreateFile(&handle, GENERIC_READ, &attributes, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL, 0,
                     FILE_OPEN, FILE_NON_DIRECTORY_FILE, nullptr, 0);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(iosb.Status, c.status);
    // A failed open gives no handle, so only the status and `iosb` are checked.
    if (!NT_SUCCESS(status)) continue;
    EXPECT_EQ(iosb.Information, FILE_OPENED);
    EXPECT_TRUE(reinterpret_cast<uintptr_t>(handle) & 0x80000000u) << "a kernel handle";
    EXPECT_EQ(text(ext->last_create_name), std::u16string(c.file_name));
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
  }
}

TEST_F(IoTest, NameResolverAnswersForUnknownLinks) {
  PDEVICE_OBJECT device = iotest::load(kernel);
  // Consulted for a name the object namespace does not know. It returns a device with a reference
  // taken for the caller, plus the rest of the path.
  kernel.io().set_name_resolver(
      [&](std::u16string_view path, PDEVICE_OBJECT* out, std::u16string* remaining) {
        if (path.substr(0, 13) != u"\\??\\Interface") return false;
        ObReferenceObject(device);
        *out = device;
        *remaining = std::u16string(path.substr(13));
        return true;
      });
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\??\\Interface\\Ref");
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT top = nullptr;
  ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &top), STATUS_SUCCESS);
  EXPECT_EQ(top, device);
  EXPECT_EQ(text(file->FileName), u"\\Ref");
  ObDereferenceObject(file);
  // Cleared because the resolver captures `device` by reference from this test.
  kernel.io().set_name_resolver(nullptr);
}

TEST_F(IoTest, FileObjectsCountOnTheirStackUntilTheirClose) {
  PDEVICE_OBJECT device = iotest::load(kernel);
  PDEVICE_OBJECT filter = add_layer("filter", device);
  // The filter skips, so create, cleanup and close all reach the test driver, which logs them.
  layer_of(filter).action = Layer::kSkipDown;
  std::vector<PDEVICE_OBJECT> closed;
  // The hook is called with a stack's bottom device when that stack's last file object closes.
  kernel.io().set_stack_closed_hook([&](PDEVICE_OBJECT bottom) { closed.push_back(bottom); });

  UNICODE_STRING path = RTL_CONSTANT_STRING(u"\\??\\IoTest");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE handle;
  IO_STATUS_BLOCK iosb;
  ASSERT_EQ(ZwCreateFile(&handle, GENERIC_READ, &attributes, &iosb, nullptr, 0, 0, FILE_OPEN, 0,
                         nullptr, 0),
            STATUS_SUCCESS);
  EXPECT_EQ(trace, Trace{"filter dispatch"}) << "the create goes to the top of the stack";
  // The open is counted on each device of the stack, filter and driver alike.
  EXPECT_EQ(kernel.io().open_count(filter), 1u);
  EXPECT_EQ(kernel.io().open_count(device), 1u);
  EXPECT_EQ(device->ReferenceCount, 1);

  // A second reference keeps the close back; the handle's close still sends cleanup.
  PVOID file;
  // A second reference on the file object. The handle's close then sends only cleanup, and the
  // close waits for this reference.
  ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, IoFileObjectType, KernelMode, &file, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(static_cast<PFILE_OBJECT>(file)->DeviceObject, device);
  // The file object records the device it was opened on, while requests for it go to the top of
  // that stack, the filter.
  EXPECT_EQ(IoGetRelatedDeviceObject(static_cast<PFILE_OBJECT>(file)), filter);
  ZwClose(handle);
  iotest::Extension* ext = iotest::extension_of(device);
  EXPECT_EQ(std::vector<UCHAR>(ext->file_log, ext->file_log + ext->file_log_count),
            (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP}));
  EXPECT_EQ(kernel.io().open_count(device), 1u);
  EXPECT_TRUE(closed.empty());

  // Dropping the last reference sends the close and counts the file off the stack, so the hook
  // fires once with the bottom device.
  ObDereferenceObject(file);
  EXPECT_EQ(std::vector<UCHAR>(ext->file_log, ext->file_log + ext->file_log_count),
            (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
  EXPECT_EQ(kernel.io().open_count(filter), 0u);
  EXPECT_EQ(closed, std::vector<PDEVICE_OBJECT>{device});
  // The hook captures the local `closed` vector, so it is removed before the test returns.
  kernel.io().set_stack_closed_hook(nullptr);
}

TEST_F(IoTest, ExclusiveDeviceRefusesASecondOpenAndADeletedOneLivesOnForItsFiles) {
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\Exclusive");
  PDEVICE_OBJECT device = nullptr;
  // TRUE makes the device exclusive: only one file object may be open on it at a time.
  ASSERT_EQ(IoCreateDevice(layers(), sizeof(Layer), &name, FILE_DEVICE_UNKNOWN, 0, TRUE, &device),
            STATUS_SUCCESS);
  layer_of(device) = fresh_layer("exclusive", Layer::kComplete);
  PFILE_OBJECT first = nullptr, second = nullptr;
  PDEVICE_OBJECT top = nullptr;
  EXPECT_EQ(IoGetDeviceObjectPointer(&name, 0, &first, &top), STATUS_SUCCESS);
  EXPECT_EQ(IoGetDeviceObjectPointer(&name, 0, &second, &top), STATUS_ACCESS_DENIED);
  ObDereferenceObject(first);
  // Once the first file object is released, a new open succeeds.
  EXPECT_EQ(IoGetDeviceObjectPointer(&name, 0, &second, &top), STATUS_SUCCESS);

  // A deleted device lives on while a file object references it; its name does not.
  IoDeleteDevice(device);
  // A deleted device's name is gone at once, while the object itself lives on for `second`.
  EXPECT_EQ(IoGetDeviceObjectPointer(&name, 0, &first, &top), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_TRUE(kernel.io().has_device_objects(layers()));
  ObDereferenceObject(second);
  EXPECT_EQ(trace.back(), "exclusive dispatch") << "the close still reaches the deleted device";
  EXPECT_FALSE(kernel.io().has_device_objects(layers()));
}

// ---- drivers ------------------------------------------------------------------------------------

struct EntryRecord {
  int calls = 0;
  std::u16string registry_path;
};

TEST_F(IoTest, LoadCallsDriverEntryOnceAndAFailedEntryLeavesNoDriver) {
  // DriverEntry gets no context, so the captureless lambda records into a static. It is reset here
  // because a static keeps its value across runs in one process.
  static EntryRecord record;  // DriverEntry has no context argument
  record = {};
  auto entry = [](PDRIVER_OBJECT driver, PUNICODE_STRING path) -> NTSTATUS {
    ++record.calls;
    record.registry_path.assign(path->Buffer, path->Length / sizeof(WCHAR));
    EXPECT_EQ(text(driver->DriverName), u"\\Driver\\Entry");
    return STATUS_SUCCESS;
  };
  PDRIVER_OBJECT driver = nullptr;
  EXPECT_EQ(kernel.io().load_driver("Entry", entry, u"\\Registry\\Machine\\X", &driver),
            STATUS_SUCCESS);
  // Driver names match without regard to case, and a collision does not call DriverEntry again.
  EXPECT_EQ(kernel.io().load_driver("entry", entry, u"", nullptr), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(record.calls, 1);
  EXPECT_EQ(record.registry_path, u"\\Registry\\Machine\\X");
  EXPECT_EQ(kernel.io().find_driver("ENTRY"), driver);

  auto failing = [](PDRIVER_OBJECT, PUNICODE_STRING) -> NTSTATUS {
    return STATUS_DEVICE_DATA_ERROR;
  };
  // The load returns DriverEntry's own status, and no driver object is left behind.
  EXPECT_EQ(kernel.io().load_driver("Failing", failing, u"", nullptr), STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(kernel.io().find_driver("Failing"), nullptr);
}

TEST_F(IoTest, UnloadWithADeviceLeftIsAVerifierStop) {
  // A driver with no unload routine leaves its device behind, which the unload reports as a
  // verifier stop.
  EXPECT_DEATH(
      {
        PDRIVER_OBJECT driver = nullptr;
        kernel.io().load_driver(
            "Sloppy", [](PDRIVER_OBJECT, PUNICODE_STRING) -> NTSTATUS { return STATUS_SUCCESS; },
            u"", &driver);
        PDEVICE_OBJECT device;
        IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
        kernel.io().unload_driver(driver);
      },
      "VERIFIER STOP: driver 'Sloppy' unloaded with device objects remaining");
}

TEST_F(IoTest, DeletingADeviceStillAttachedBelowIsAVerifierStop) {
  // `top` is still attached to `bottom` when it is deleted.
  EXPECT_DEATH(
      {
        PDEVICE_OBJECT bottom = add_layer("bottom");
        PDEVICE_OBJECT top = add_layer("top", bottom);
        IoDeleteDevice(top);
      },
      "VERIFIER STOP: IoDeleteDevice.*still attached to");
}

// A bus driver deletes its PDO inside the REMOVE its function device passes down before that
// device detaches: the PDO goes once the device above lets go of it.
TEST_F(IoTest, ABottomDeletedUnderAnAttachedDeviceGoesWhenTheDeviceAboveDetaches) {
  // Counts device objects by their pool tag.
  auto devices = [&] { return kernel.pool().usage_by_tag()["Devi"].blocks; };
  const size_t before = devices();
  PDEVICE_OBJECT bottom = add_layer("bottom");
  PDEVICE_OBJECT top = add_layer("top", bottom);
  IoDeleteDevice(bottom);
  // Deleted but still below `top`, so `bottom` stays: both objects remain.
  EXPECT_EQ(devices(), before + 2);
  // The detach frees the deleted bottom, so one object remains.
  IoDetachDevice(bottom);
  EXPECT_EQ(devices(), before + 1);
  IoDeleteDevice(top);
  EXPECT_EQ(devices(), before);
}

// ---- MDLs ---------------------------------------------------------------------------------------

bool is_mapped(void* address) {
  // mincore needs a page-aligned address, so the address is rounded down to its page. ENOMEM means
  // nothing is mapped there, and any other result counts as mapped.
  unsigned char resident;
  void* page =
      reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) & ~uintptr_t(PAGE_SIZE - 1));
  return mincore(page, PAGE_SIZE, &resident) == 0 || errno != ENOMEM;
}

TEST_F(IoTest, NonPagedBlockMappedIntoAProcessLandsBelow4GiBAndAliasesTheKernelView) {
  kern::Process& client = kernel.create_process("client");
  auto* block = static_cast<unsigned char*>(
      ExAllocatePoolWithTag(NonPagedPool, 3 * PAGE_SIZE + 100, kTestTag));
  // Starts 5000 bytes into the block and runs 6000 bytes, crossing page boundaries.
  unsigned char* start = block + 5000;  // an interior range that spans pages
  PMDL mdl = IoAllocateMdl(start, 6000, FALSE, FALSE, nullptr);
  ASSERT_NE(mdl, nullptr);
  MmBuildMdlForNonPagedPool(mdl);
  EXPECT_EQ(MmGetMdlVirtualAddress(mdl), start);
  EXPECT_EQ(MmGetMdlByteCount(mdl), 6000u);
  // For nonpaged pool, both the system address and a kernel-mode mapping are the block's own
  // address.
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), start);
  EXPECT_EQ(
      MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority),
      start);

  unsigned char* user;
  {
    kern::ProcessScope acting(client);
    // A user-mode mapping goes into the process that is current, so the client is made current
    // first.
    user = static_cast<unsigned char*>(
        MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority));
  }
  ASSERT_NE(user, nullptr);
  EXPECT_NE(user, start);
  EXPECT_LT(reinterpret_cast<uintptr_t>(user) + 6000, uintptr_t(1) << 32);
  // The mapping keeps the range's offset within its first page, so user[i] and start[i] name the
  // same byte.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(user) % PAGE_SIZE,
            reinterpret_cast<uintptr_t>(start) % PAGE_SIZE);
  // Writes on either side are seen on the other, because both views map the same pages.
  start[0] = 0x11;
  start[5999] = 0x22;
  EXPECT_EQ(user[0], 0x11);
  EXPECT_EQ(user[5999], 0x22);
  user[3000] = 0x33;
  EXPECT_EQ(start[3000], 0x33);

  {
    kern::ProcessScope acting(client);
    // Unmapped in the same process it was mapped in.
    MmUnmapLockedPages(user, mdl);
  }
  EXPECT_FALSE(is_mapped(user));

  // A mapping the driver never undoes goes with the process.
  {
    kern::ProcessScope acting(client);
    user = static_cast<unsigned char*>(
        MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority));
  }
  ASSERT_NE(user, nullptr);
  // Destroying the process removes the mapping the driver left.
  kernel.destroy_process(client);
  EXPECT_FALSE(is_mapped(user));
  IoFreeMdl(mdl);
  ExFreePoolWithTag(block, kTestTag);
}

TEST_F(IoTest, ArmedUserMappingFailureHitsOnlyTheNthMapping) {
  kern::Process& client = kernel.create_process("client");
  void* block = ExAllocatePoolWithTag(NonPagedPool, 64, kTestTag);
  PMDL mdl = IoAllocateMdl(block, 64, FALSE, FALSE, nullptr);
  ASSERT_NE(mdl, nullptr);
  MmBuildMdlForNonPagedPool(mdl);
  // Arms a failure for the second user-mode mapping from now on: the first succeeds, the second
  // returns null and the third succeeds.
  kernel.io().fail_user_mapping(2);
  std::vector<PVOID> users;
  {
    kern::ProcessScope acting(client);
    for (int i = 0; i < 3; ++i)
      users.push_back(MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE,
                                                   NormalPagePriority));
  }
  EXPECT_NE(users[0], nullptr);
  EXPECT_EQ(users[1], nullptr);
  EXPECT_NE(users[2], nullptr);
  // Only the two mappings that succeeded are counted as live.
  EXPECT_EQ(kernel.io().user_mapping_count(), 2u);
  // Kernel-mode mappings neither count towards the armed failure nor fail.
  kernel.io().fail_user_mapping(1);
  EXPECT_EQ(
      MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority),
      block);
  kernel.io().fail_user_mapping(0);
  {
    kern::ProcessScope acting(client);
    PVOID again =
        MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(kernel.io().user_mapping_count(), 3u);
    // All three live user mappings are undone in the client's context, which brings the count back
    // to zero.
    for (PVOID user : {users[0], users[2], again}) MmUnmapLockedPages(user, mdl);
  }
  EXPECT_EQ(kernel.io().user_mapping_count(), 0u);
  IoFreeMdl(mdl);
  ExFreePoolWithTag(block, kTestTag);
}

TEST_F(IoTest, FreeingAnMdlStillMappedIsAVerifierStop) {
  // The MDL is freed while its user mapping in `client` still exists.
  EXPECT_DEATH(
      {
        kern::Process& client = kernel.create_process("client");
        void* block = ExAllocatePoolWithTag(NonPagedPool, 64, kTestTag);
        PMDL mdl = IoAllocateMdl(block, 64, FALSE, FALSE, nullptr);
        MmBuildMdlForNonPagedPool(mdl);
        kern::ProcessScope acting(client);
        MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
        IoFreeMdl(mdl);
      },
      "VERIFIER STOP: IoFreeMdl.*still mapped into process");
}

}  // namespace
