// The driver object, its function devices and the control device, on a simulated bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "Interface.h"
#include "WorkItem.h"
#include "driver_fixture.h"
#include "kernel/emu/Registry.h"
#include "kernel/pnp.h"

namespace orvane::testing {
namespace {

// Exact match against whole logged strings, so "event 1" does not match a longer entry that merely
// begins with it.
bool contains(const std::vector<std::string>& calls, const std::string& what) {
  return std::find(calls.begin(), calls.end(), what) != calls.end();
}

// ---- loading and naming ------------------------------------------------------------------------

TEST_F(DriverTest, EachDeviceGetsANumberedObjectAndInterfaceUnderOneControlDevice) {
  install();
  // No BreakOnEntry value is set under Parameters here, so the default read back is 0.
  EXPECT_EQ(driver().break_on_entry(), 0u);
  EXPECT_TRUE(driver().dispatch_filter_enabled());
  kern::IoManager& io = machine.kernel().io();
  const auto names = io.device_names();
  // The control device's name has no space or number, while each function device gets "Orvane
  // Firewire" followed by its instance number.
  for (const char16_t* name :
       {u"\\Device\\OrvaneFirewire", u"\\Device\\Orvane Firewire0", u"\\Device\\Orvane Firewire1"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());
  // User-mode opens of \\.\OrvaneFirewire resolve through this link, so it must point at the
  // control device and not at a function device.
  EXPECT_EQ(io.link_target(u"\\??\\OrvaneFirewire"), u"\\Device\\OrvaneFirewire");

  const auto devices = fdos();
  ASSERT_EQ(devices.size(), 2u);
  // The interfaces are looked up by PDO rather than by position, since the PnP manager's list
  // order is not tied to instance numbers.
  const auto interfaces = machine.kernel().pnp().interfaces(&device_interface_guid(), true);
  ASSERT_EQ(interfaces.size(), 2u);
  // fdos() is ordered by instance number, so device i's interface must carry the reference string
  // "i".
  for (size_t i = 0; i < 2; ++i) {
    const auto it = std::find_if(interfaces.begin(), interfaces.end(),
                                 [&](const auto& f) { return f.pdo == devices[i]->pdo(); });
    ASSERT_NE(it, interfaces.end());
    EXPECT_EQ(it->reference, i == 0 ? u"0" : u"1");
    EXPECT_TRUE(it->enabled);  // enabled once started
    // A started device holds a real table index; kSlotNone or anything at or above kDevices would
    // mean it was never given a slot.
    EXPECT_LT(devices[i]->slot(), kDevices);
  }
  EXPECT_EQ(sys().device_count, 2u);
}

TEST_F(DriverTest, BreakOnEntryIsReadFromParameters) {
  // The value has to be in the registry before install(), because the driver reads it when it
  // loads.
  machine.kernel().registry().set_dword(
      u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OrvaneFirewire\\Parameters",
      u"BreakOnEntry", 1);
  install();
  EXPECT_EQ(driver().break_on_entry(), 1u);
}

class NoDeviceTest : public DriverTest {
 protected:
  // An empty model list starts the machine with no devices, so the first driver activity comes
  // from the explicit AddDevice below.
  NoDeviceTest() : DriverTest({}) {}
};

TEST_F(NoDeviceTest, AddDeviceWithoutAPdoBuildsTheControlDeviceAndFails) {
  install();
  kern::PnpManager& pnp = machine.kernel().pnp();
  // With a null PDO, AddDevice still builds the control device but then fails, and it creates no
  // instance.
  EXPECT_EQ(pnp.call_add_device("OrvaneFirewire", nullptr), STATUS_UNSUCCESSFUL);
  ASSERT_NE(control(), nullptr);
  EXPECT_EQ(driver().instances(), 0u);
  DWORD error = 0;
  // The control device exists, but with no device registered behind it the open is refused.
  EXPECT_EQ(open_control(&error), INVALID_HANDLE_VALUE);  // no device registered
  EXPECT_EQ(error, 31u);

  // A device whose construction fails (its interface cannot be registered) leaves the
  // numbering alone.
  machine.kernel().pool().fail_tag(kRtlStringPoolTag, true);
  machine.add_device("quel");
  settle();
  machine.kernel().pool().fail_tag(kRtlStringPoolTag, false);
  EXPECT_TRUE(fdos().empty());
  EXPECT_EQ(driver().instances(), 0u);
  // The next device gets instance 0 ("Orvane Firewire0"), which shows the failed construction
  // consumed no number.
  machine.add_device("varnisk");
  settle();
  ASSERT_EQ(fdos().size(), 1u);
  EXPECT_EQ(machine.kernel().io().device_name(fdos()[0]->device_object()),
            u"\\Device\\Orvane Firewire0");
}

// ---- request routing ---------------------------------------------------------------------------

// Sends one request of `major` (and `minor`) to `device` and returns its final status.
NTSTATUS send(PDEVICE_OBJECT device, UCHAR major, UCHAR minor = 0) {
  // A notification event lets a pending request be waited on, and it stays signalled once
  // completion sets it.
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  // The flush major is only a placeholder for the builder; the stack location is rewritten below,
  // so any major can be sent.
  PIRP irp =
      IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, device, nullptr, 0, nullptr, &done, &iosb);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->MinorFunction = minor;
  // The status is preset so that a handler which passes the request down untouched leaves a
  // recognisable value.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  NTSTATUS status = IoCallDriver(device, irp);
  // On STATUS_PENDING the returned status is not final; it is read from the IO_STATUS_BLOCK after
  // completion signals the event.
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    status = iosb.Status;
  }
  return status;
}

TEST_F(DriverTest, EveryMajorCodeReachesItsOwnerByDeviceObject) {
  install();
  FirewireDevice* fdo = fdos()[0];
  PDEVICE_OBJECT cd = control()->device_object();

  // A child node double: any device object of the driver placed in the child list.
  PDEVICE_OBJECT child_object = nullptr;
  // Any device object owned by the driver will do; putting it in the child list is what makes
  // dispatch treat it as a child.
  ASSERT_EQ(IoCreateDevice(driver().driver_object(), 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE,
                           &child_object),
            STATUS_SUCCESS);
  CHILD_EXTENSION child{};
  child.pdo = child_object;
  child.type = kChildTypeMidi;
  child.device_slot = kSlotNone;
  driver().children().insert_tail(child);
  // The recording double answers only this object, with child_status, and logs "child major N".
  services.fake_child = child_object;

  // A PnP minor code that the driver does not handle, so its handling comes down to pass-through.
  constexpr UCHAR kUnknownMinor = 0x18;
  struct Row {
    UCHAR major;
    UCHAR minor;
    NTSTATUS fdo;  // 0x7FFFFFFF: what the 1394 PDO alone answers (passed down unchanged)
    NTSTATUS control;
  };
  // A status no row expects, so it works as a marker telling the loop to compare against the PDO's
  // own answer.
  constexpr NTSTATUS kPassedDown = 0x7FFFFFFF;
  const Row rows[] = {
      {IRP_MJ_CREATE, 0, STATUS_SUCCESS, STATUS_SUCCESS},
      {IRP_MJ_CLOSE, 0, STATUS_SUCCESS, STATUS_SUCCESS},
      {IRP_MJ_CLEANUP, 0, STATUS_SUCCESS, STATUS_SUCCESS},
      {IRP_MJ_DEVICE_CONTROL, 0, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
      {IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, STATUS_INVALID_PARAMETER, STATUS_NOT_IMPLEMENTED},
      {IRP_MJ_PNP, kUnknownMinor, kPassedDown, STATUS_NOT_IMPLEMENTED},
      {IRP_MJ_POWER, IRP_MN_QUERY_POWER, kPassedDown, STATUS_NOT_IMPLEMENTED},
      {IRP_MJ_SYSTEM_CONTROL, 0, kPassedDown, STATUS_NOT_IMPLEMENTED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "major " << int(row.major));
    // The PDO is asked first to learn what the bus driver alone returns for this request, which a
    // pass-through function device must reproduce.
    const NTSTATUS below = send(fdo->pdo(), row.major, row.minor);
    EXPECT_EQ(send(fdo->device_object(), row.major, row.minor),
              row.fdo == kPassedDown ? below : row.fdo);
    EXPECT_EQ(send(cd, row.major, row.minor), row.control);
    // The log is cleared so that exactly one entry, from the child request, can be checked.
    services.clear();
    EXPECT_EQ(send(child_object, row.major, row.minor), services.child_status);
    EXPECT_EQ(services.calls(),
              std::vector<std::string>{"child major " + std::to_string(row.major)});
  }
  // The child is unlinked before its object is deleted, so no dispatch can find a deleted device
  // object in the list.
  driver().children().remove(child);
  services.fake_child = nullptr;
  IoDeleteDevice(child_object);
}

// ---- the control device's open rules -----------------------------------------------------------

TEST_F(DriverTest, OpenIsRefusedWhileRemovalOrReconfigurationIsPending) {
  install();
  DWORD error = 0;
  struct Case {
    const char* what;
    std::function<void()> arrange;
    DWORD error;
  };
  // An audio child left at its default presence; with a reconfiguration pending it changes the
  // refusal's error from the plain pending case.
  CHILD_EXTENSION audio{};
  audio.type = kChildTypeAudio;
  const Case cases[] = {
      {"surprise removal outstanding", [&] { sys().surprise_removals = 1; }, 31},
      {"reconfiguration pending", [&] { sys().reconfigure_pending = 1; }, 170},
      {"pending, audio child without presence",
       [&] {
         sys().reconfigure_pending = 1;
         driver().children().insert_tail(audio);
       },
       31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    EXPECT_EQ(open_control(&error), INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, c.error);
    // Every condition is cleared after each case, so cases cannot leak into one another and each
    // refusal is tested alone.
    sys().surprise_removals = 0;
    sys().reconfigure_pending = 0;
    driver().children().remove(audio);
    // A refused open must not leave the open count raised.
    EXPECT_EQ(sys().open_count, 0u);
  }
}

TEST_F(DriverTest, FirstOpenPinsEveryDeviceOnceAndTheLastCloseLetsGoAMillisecondLater) {
  install();
  const auto devices = fdos();
  HANDLE first = open_control();
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  HANDLE second = open_control();
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  // Two handles yet one open per stack: the pins are taken only by the first open.
  for (FirewireDevice* d : devices) EXPECT_EQ(stack_opens(d), 1u);
  EXPECT_EQ(sys().open_count, 2u);
  close(first);
  // Closing one handle while another remains releases nothing.
  run_ms(5);
  for (FirewireDevice* d : devices) EXPECT_EQ(stack_opens(d), 1u);
  close(second);
  // 900 µs after the last close the pins still hold; by 1100 µs they are gone, which bounds the
  // delayed release to about 1 ms.
  machine.run_for(std::chrono::microseconds(900));
  for (FirewireDevice* d : devices) EXPECT_EQ(stack_opens(d), 1u);
  machine.run_for(std::chrono::microseconds(200));
  for (FirewireDevice* d : devices) EXPECT_EQ(stack_opens(d), 0u);
  // Back at zero, the deferred release work has finished and holds no outstanding count.
  EXPECT_EQ(sys().notification_work_outstanding, 0);
}

TEST_F(DriverTest, ConcurrentFirstOpensPinEachDeviceOnce) {
  install();
  HANDLE opened[2] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
  HANDLE threads[2];
  // Runs the threads and their CreateFileA in the client process, as user-mode opens.
  kern::ProcessScope acting(client);
  // Each thread writes its handle into its own element; &slot - opened gives that element's index
  // for the thread table.
  for (HANDLE& slot : opened)
    threads[&slot - opened] = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
          *static_cast<HANDLE*>(p) = CreateFileA("\\\\.\\OrvaneFirewire", GENERIC_READ, 0, nullptr,
                                                 OPEN_EXISTING, 0, nullptr);
          return 0;
        },
        &slot, 0, nullptr);
  ASSERT_EQ(WaitForMultipleObjects(2, threads, TRUE, INFINITE), WAIT_OBJECT_0);
  for (HANDLE t : threads) CloseHandle(t);
  ASSERT_NE(opened[0], INVALID_HANDLE_VALUE);
  ASSERT_NE(opened[1], INVALID_HANDLE_VALUE);
  // Two first opens arriving together must still leave exactly one open per stack.
  for (FirewireDevice* d : fdos()) EXPECT_EQ(stack_opens(d), 1u);
  EXPECT_EQ(sys().open_count, 2u);
  for (HANDLE h : opened) CloseHandle(h);
}

TEST_F(DriverTest, ASlotCountsAsPinnedEvenWhenItsInterfaceCannotBeOpened) {
  install();
  // Disabling every interface makes the pinning opens fail, while the devices stay present.
  for (const auto& i : machine.kernel().pnp().interfaces(&device_interface_guid(), false)) {
    UNICODE_STRING link{USHORT(i.link.size() * 2), USHORT(i.link.size() * 2),
                        const_cast<char16_t*>(i.link.data())};
    ASSERT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
  }
  HANDLE h = open_control();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The open succeeds with zero stack opens, because a slot whose interface cannot be opened still
  // counts as pinned.
  for (FirewireDevice* d : fdos()) EXPECT_EQ(stack_opens(d), 0u);
  close(h);

  // When the interface list itself cannot be fetched, nothing is pinned and the open is refused.
  machine.kernel().pnp().fail_get_interfaces(STATUS_INSUFFICIENT_RESOURCES);
  DWORD error = 0;
  EXPECT_EQ(open_control(&error), INVALID_HANDLE_VALUE);  // nothing pinned
  EXPECT_EQ(error, 31u);
  machine.kernel().pnp().clear_get_interfaces_failure();
  // Gives the delayed release started by the close above time to run before the test ends.
  run_ms(5);
}

// ---- removal -----------------------------------------------------------------------------------

TEST_F(DriverTest, QueryRemoveOfAnInactiveDeviceSucceedsAndAVetoSetsNoRemovedEvent) {
  install();
  const auto devices = fdos();
  // Marking the slot disabled makes the device inactive, so QUERY_REMOVE must succeed without
  // asking its owner.
  sys().devices[devices[1]->slot()].state = kDeviceStateDisabled;
  services.clear();

  // request_removal returns true only when the removal was vetoed; here it was not, and REMOVE
  // then lowers the device count.
  EXPECT_FALSE(machine.kernel().pnp().request_removal(devices[1]->pdo()));
  settle();
  EXPECT_FALSE(contains(services.calls(), "owner_release 1"));
  EXPECT_EQ(sys().device_count, 1u);

  // A failing owner release vetoes QUERY_REMOVE; the claim must then be re-armed before anything
  // else is logged.
  services.owner_release_status = STATUS_UNSUCCESSFUL;
  services.clear();
  EXPECT_TRUE(machine.kernel().pnp().request_removal(devices[0]->pdo()));
  const auto calls = services.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "owner_release " + std::to_string(devices[0]->slot()));
  EXPECT_EQ(calls[1], "claim_rearm " + std::to_string(devices[0]->slot()));
  EXPECT_FALSE(contains(calls, "event 1"));  // no DeviceRemoved for a vetoed removal
}

TEST_F(DriverTest, ACancelledRemovalClaimsTheDeviceAgain) {
  install();
  FirewireDevice* device = fdos()[0];
  const ULONG slot = device->slot();
  // A stale generation, so that the re-claim shows up as a change to the device's current
  // generation.
  sys().devices[slot].claim_generation = 7;
  // The open's pins keep a handle on the stack, so the removal is cancelled after the owner was
  // already released.
  HANDLE h = open_control();  // the pins veto the removal after QUERY_REMOVE succeeded
  services.clear();
  EXPECT_TRUE(machine.kernel().pnp().request_removal(device->pdo()));
  const auto calls = services.calls();
  EXPECT_TRUE(contains(calls, "owner_release " + std::to_string(slot)));
  EXPECT_TRUE(contains(calls, "claim_rearm " + std::to_string(slot)));
  close(h);
  settle();
  // The rebuild that followed claimed the device again.
  EXPECT_EQ(sys().devices[slot].claim_generation, *sys().devices[slot].generation);
  EXPECT_NE(sys().devices[slot].notify_mdl, nullptr);
}

TEST_F(DriverTest, SurpriseRemovalTearsTheStreamsDownInOrder) {
  install();
  services.clear();
  // Unplugs by index rather than by simulated device.
  machine.unplug(0);
  settle();
  ASSERT_EQ(fdos().size(), 1u);
  // Slots 0 and 1 are in use, so the slot that went is the other one: if the survivor holds 1,
  // then "0" went.
  const std::string slot = std::to_string(1 - fdos()[0]->slot());  // the slot that went
  // The surprise-removal handler's own steps (it holds both mutexes, so nothing of theirs
  // interleaves; the bus reset's own work may log around them), then REMOVE.
  const std::set<std::string> steps = {"stop_all", "flush", "destroy_all",
                                       "asio_reset", "ready_clear", "event 1"};
  // The reconfigurations stop and destroy too; the handler's own run is the one around its
  // ASIO reset request.
  std::vector<RecordingServices::Call> filtered;
  for (const auto& c : services.timed_calls())
    if (steps.count(c.what)) filtered.push_back(c);
  // The handler's run is found by its ASIO reset request, because reconfigurations also log
  // stop_all and destroy_all.
  auto reset = std::find_if(filtered.begin(), filtered.end(),
                            [](const auto& c) { return c.what == "asio_reset"; });
  ASSERT_NE(reset, filtered.end());
  // Three steps must come before the reset so the window below can start three entries before it.
  ASSERT_GE(reset - filtered.begin(), 3);
  ASSERT_LE(filtered.end() - reset, filtered.end() - filtered.begin());
  // Takes three entries before the reset and at most three after it; the size check below catches
  // a short tail.
  std::vector<RecordingServices::Call> handler(reset - 3,
                                               std::min(reset + 3, filtered.end()));
  std::vector<std::string> order;
  for (const auto& c : handler) order.push_back(c.what);
  EXPECT_EQ(order, (std::vector<std::string>{"stop_all", "flush", "destroy_all", "asio_reset",
                                             "ready_clear", "event 1"}));
  ASSERT_EQ(handler.size(), 6u);
  // Machine time counts 100 ns, so 2,500,000 ticks are 0.25 s.
  EXPECT_EQ(handler[2].at - handler[1].at, 2'500'000);  // 0.25 s between flush and destroy
  EXPECT_TRUE(contains(services.calls(), "removal " + slot));
  // No handle held the stack open, so REMOVE followed and took back the surprise-removal count.
  EXPECT_EQ(sys().surprise_removals, 0u);           // REMOVE followed: no handle was open
  EXPECT_EQ(sys().device_count, 1u);
}

TEST_F(DriverTest, ADeviceWithoutASlotOnlyPassesTheSurpriseRemovalOn) {
  install();
  // The override returns success without writing a slot, so the new device keeps kSlotNone.
  services.arrival_override = [](PDEVICE_OBJECT) { return STATUS_SUCCESS; };  // no slot given
  machine.add_device("varnisk");
  settle();
  ASSERT_EQ(fdos().size(), 3u);
  EXPECT_EQ(fdos()[2]->slot(), kSlotNone);
  services.clear();
  // Index 2 is the third device, the one without a slot.
  machine.unplug(2);
  settle();
  EXPECT_FALSE(contains(services.calls(), "asio_reset"));  // the handler's own steps did not run
  EXPECT_EQ(sys().surprise_removals, 0u);
  EXPECT_EQ(sys().device_count, 2u);
}

TEST_F(DriverTest, OnlyTheDeviceThatCountedASurpriseRemovalTakesItBack) {
  install();
  // A kernel handle on the device's stack holds REMOVE back, so the surprise-removal count stays
  // raised.
  HANDLE held = open_interface(machine.kernel().pnp(), fdos()[0]->pdo());
  ASSERT_NE(held, nullptr);
  machine.unplug(device_of(fdos()[0]));
  settle();
  EXPECT_EQ(sys().surprise_removals, 1u);
  DWORD error = 0;
  // While a surprise removal is outstanding, opens of the control device are refused.
  EXPECT_EQ(open_control(&error), INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, 31u);

  // A device whose start fails is removed at once, without having counted anything.
  services.arrival_override = [](PDEVICE_OBJECT) { return STATUS_UNSUCCESSFUL; };
  machine.add_device("varnisk");
  settle();
  EXPECT_EQ(sys().surprise_removals, 1u);
  services.arrival_override = nullptr;

  // The handle goes: REMOVE follows and opens work again.
  ZwClose(held);
  settle();
  EXPECT_EQ(sys().surprise_removals, 0u);
  EXPECT_EQ(sys().device_count, 1u);
  HANDLE again = open_control(&error);
  EXPECT_NE(again, INVALID_HANDLE_VALUE) << error;
  close(again);
  settle();
}

TEST_F(DriverTest, AClientHoldingTheControlDeviceDoesNotHoldBackAnUnpluggedDevice) {
  install();
  HANDLE h = open_control();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  machine.unplug(0);
  settle();
  // A long run shows that REMOVE is not waiting for the client's handle to close.
  run_ms(5000);
  settle();
  EXPECT_EQ(sys().surprise_removals, 0u);  // REMOVE came although the client stayed
  EXPECT_EQ(sys().device_count, 1u);
  close(h);
  settle();
}

// ---- the control device's lifetime -------------------------------------------------------------

class OneDeviceTest : public DriverTest {
 protected:
  // A single device, so its removal leaves the control device with no devices behind it.
  OneDeviceTest() : DriverTest({"quel"}) {}
  // An open that pins nothing (the interface cannot be opened) lets REMOVE through.
  void unpin_interfaces() {
    for (const auto& i : machine.kernel().pnp().interfaces(&device_interface_guid(), false)) {
      UNICODE_STRING link{USHORT(i.link.size() * 2), USHORT(i.link.size() * 2),
                          const_cast<char16_t*>(i.link.data())};
      IoSetDeviceInterfaceState(&link, FALSE);
    }
  }
};

TEST_F(OneDeviceTest, TheControlDeviceOutlivesTheLastDeviceWhileOpenAndGoesAfterTheLastClose) {
  install();
  unpin_interfaces();
  HANDLE h = open_control();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  machine.unplug(0);
  settle();
  // The open handle keeps the control device alive after its last device has gone.
  run_ms(10'000);
  ASSERT_NE(control(), nullptr);
  EXPECT_EQ(sys().device_count, 0u);

  close(h);
  run_ms(10'000);
  // After the last close and enough time, the control device is deleted.
  EXPECT_EQ(control(), nullptr);

  // The next device builds a new one.
  machine.add_device("tamberlo");
  settle();
  ASSERT_NE(control(), nullptr);
  EXPECT_EQ(sys().device_count, 1u);
}

// A handle still open when the machine shuts down closes with its process; the control device it
// kept goes before the driver is unloaded, and nothing is left.
TEST_F(OneDeviceTest, AHandleOpenAtShutdownLetsTheControlDeviceGoWithIt) {
  install();
  unpin_interfaces();
  ASSERT_NE(open_control(), INVALID_HANDLE_VALUE);
  machine.unplug(0);
  settle();
  ASSERT_NE(control(), nullptr);
  // Shutdown closes the handle with its process; the returned list names anything left allocated
  // or undeleted.
  const auto leaks = machine.shutdown();
  EXPECT_TRUE(leaks.empty()) << sim::describe(leaks);
}

TEST_F(OneDeviceTest, TheControlDeviceWaitsForABusResetFollowUpBeforeItGoes) {
  install();
  // kOneSecond is scaled by 5 so the follow-up spans the unplug below.
  services.followup_delay = 5 * kOneSecond;
  machine.bus_reset();
  // After 1 ms the follow-up has logged its beginning and is still running.
  run_ms(1);  // the follow-up has begun and takes 5 s
  ASSERT_TRUE(contains(services.calls(), "followup begin"));
  machine.unplug(0);
  settle();
  // 20 s is well past the 5 s follow-up, so both the follow-up and the control device's deletion
  // have had time to run.
  run_ms(20'000);
  EXPECT_EQ(control(), nullptr);
  const auto calls = services.calls();
  // The follow-up's end is logged and the control device is gone, which shows the deletion waited
  // for the follow-up rather than cutting it short.
  EXPECT_TRUE(contains(calls, "followup end"));
}

}  // namespace
}  // namespace orvane::testing
